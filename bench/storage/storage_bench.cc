// storage_bench [MiB]: uploads and downloads one file (512 MiB by default)
// through the storage repository and, in the same run and against the same
// local S3 server, with the curl command line; prints both throughputs, their
// ratio and the peak resident memory of this process (curl runs as a child
// and is not counted).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "storage/repository.h"
#include "storage/s3_client.h"
#include "support/s3_server.h"
#include "bench_util.h"
#include "support/subprocess.h"

using namespace castrel;
using bench::RssKb;
using bench::Run;
using bench::WriteSource;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

}  // namespace

// Runs four timed transfers one after another: castrel's upload, curl's upload, castrel's
// download, curl's download. The first failure ends the run with 1, so figures are printed only
// when all four went through and both copies match the source.
int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 512;
  // Shifting by 20 turns MiB into bytes: 512 becomes 536870912.
  const long long bytes = mib << 20;
  const std::string bucket = "castrel-bench";

  testing::TempDir dir;
  const std::string source = dir.path() + "/source.bin";
  if (!WriteSource(source, bytes)) return std::fprintf(stderr, "cannot write %s\n", source.c_str()), 1;

  // The curl reference sends an unsigned payload, which a checksum-requiring server refuses.
  auto server = testing::S3TestServer::Start({.buckets = {bucket}, .require_checksum = false});
  if (!server) return std::fprintf(stderr, "%s\n", server.error().message().c_str()), 1;
  auto cfg = std::make_shared<Config>();
  // The name "records" has to agree in three places: here, as the key in the s3 map, and as the
  // store id passed to the repository calls below.
  cfg->application.records_s3_id = "records";
  cfg->infrastructure.s3["records"] = (*server)->Config(bucket);
  auto clients = ConnectS3Clients(*cfg);
  if (!clients) return std::fprintf(stderr, "%s\n", clients.error().message().c_str()), 1;
  auto repo = NewS3Repository(cfg, *clients, nullptr);
  // Read once the clients are connected, so the difference from the peak comes from the transfers.
  const long baseline = RssKb("VmRSS:");

  const std::string url = "http://" + (*server)->endpoint() + "/" + bucket + "/";
  // With -f an HTTP error makes curl exit non-zero, so a refused request fails the run instead of
  // being timed as a transfer. The UNSIGNED-PAYLOAD header spares curl from hashing the body.
  const std::vector<std::string> curl = {"/usr/bin/curl", "-sS", "-f", "--aws-sigv4", "aws:amz:dc1:s3", "--user",
                                         (*server)->access_key() + ":" + (*server)->secret_key(),
                                         "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  // Works on a copy, so the arguments of one transfer do not leak into the next.
  auto with = [&](std::vector<std::string> extra) {
    auto a = curl;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };

  auto t = Clock::now();
  // Each side has its own object, castrel.bin or curl.bin, and later downloads what it uploaded
  // itself.
  if (auto err = repo->UploadFileByPathByS3ID(Context::Background(), "bench/castrel.bin", source, "records"))
    return std::fprintf(stderr, "upload: %s\n", err.message().c_str()), 1;
  const double up_castrel = Seconds(t);

  t = Clock::now();
  if (!Run(with({"-T", source, url + "bench/curl.bin"}))) return 1;
  const double up_curl = Seconds(t);

  t = Clock::now();
  auto reader = repo->GetObject(Context::Background(), "bench/castrel.bin", "records");
  if (!reader) return std::fprintf(stderr, "download: %s\n", reader.error().message().c_str()), 1;
  if (auto err = SaveFileToDisk(**reader, dir.path() + "/castrel.out"))
    return std::fprintf(stderr, "download: %s\n", err.message().c_str()), 1;
  // Releases the reader before the clock is read, so closing the download counts towards its time.
  reader->reset();
  const double down_castrel = Seconds(t);

  t = Clock::now();
  if (!Run(with({"-o", dir.path() + "/curl.out", url + "bench/curl.bin"}))) return 1;
  const double down_curl = Seconds(t);

  const long peak = RssKb("VmHWM:");
  // The comparison comes after all the timing. cmp exits non-zero at a difference, and then no
  // throughput is printed.
  if (!Run({"/usr/bin/cmp", source, dir.path() + "/castrel.out"}) ||
      !Run({"/usr/bin/cmp", source, dir.path() + "/curl.out"}))
    return std::fprintf(stderr, "downloaded bytes differ\n"), 1;

  auto rate = [&](double s) { return static_cast<double>(mib) / s; };
  std::printf("storage bench: %lld MiB through the local signature-checking S3 server (python front + moto)\n", mib);
  // Curl's time over castrel's, so above 1 means castrel is faster: for 512 MiB in 2 s against 3 s
  // this prints 256.0, 170.7 and 1.50.
  std::printf("upload    castrel %8.1f MiB/s  curl %8.1f MiB/s  ratio %.2f\n", rate(up_castrel), rate(up_curl),
              up_curl / up_castrel);
  std::printf("download  castrel %8.1f MiB/s  curl %8.1f MiB/s  ratio %.2f\n", rate(down_castrel),
              rate(down_curl), down_curl / down_castrel);
  std::printf("peak RSS of this process: %.1f MB (%.1f MB before the transfers)\n", peak / 1024.0,
              baseline / 1024.0);
  return 0;
}
