// storage_bench [MiB] [rounds]: uploads and downloads one file (512 MiB by
// default) through the storage repository and, in the same run and against
// the same local S3 server, with the curl command line (a signed PUT, an
// unsigned one, a GET), in alternating rounds (3 by default); prints the
// median throughputs, castrel's ratio to each and the peak resident memory of
// this process (curl runs as a child and is not counted).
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
#include "test_support/s3_server.h"
#include "bench_util.h"
#include "test_support/subprocess.h"

using namespace castrel;
using bench::RssKb;
using bench::Run;
using bench::WriteSource;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const long long bytes = mib << 20;
  const std::string bucket = "castrel-bench";

  testing::TempDir dir;
  const std::string source = dir.path() + "/source.bin";
  if (!WriteSource(source, bytes)) return std::fprintf(stderr, "cannot write %s\n", source.c_str()), 1;

  // The unsigned curl PUT carries no checksum, which a checksum-requiring server refuses.
  auto server = testing::S3TestServer::Start({.buckets = {bucket}, .require_checksum = false});
  if (!server) return std::fprintf(stderr, "%s\n", server.error().message().c_str()), 1;
  auto cfg = std::make_shared<Config>();
  cfg->application.records_s3_id = "records";
  cfg->infrastructure.s3["records"] = (*server)->Config(bucket);
  auto clients = ConnectS3Clients(*cfg);
  if (!clients) return std::fprintf(stderr, "%s\n", clients.error().message().c_str()), 1;
  auto repo = NewS3Repository(cfg, *clients, nullptr);
  const long baseline = RssKb("VmRSS:");

  const std::string url = "http://" + (*server)->endpoint() + "/" + bucket + "/";
  const std::vector<std::string> curl = {"/usr/bin/curl", "-sS", "-f", "--aws-sigv4", "aws:amz:dc1:s3", "--user",
                                         (*server)->access_key() + ":" + (*server)->secret_key()};
  // curl signs the x-amz-content-sha256 header's value as the payload's hash.
  auto with = [&](std::vector<std::string> extra, const std::string& content_hash) {
    auto a = curl;
    a.insert(a.end(), {"-H", content_hash});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };

  // Rounds alternate the sides, so a slower spell of the shared machine
  // falls on all of them. The signed curl PUT hashes the file first (as
  // castrel hashes its parts) and signs that hash; the unsigned one sends
  // UNSIGNED-PAYLOAD.
  std::vector<double> up_castrel, up_signed, up_unsigned, down_castrel, down_curl;
  for (int round = 0; round < rounds; ++round) {
    auto t = Clock::now();
    if (auto err = repo->UploadFileByPathByS3ID(Context::Background(), "bench/castrel.bin", source, "records"))
      return std::fprintf(stderr, "upload: %s\n", err.message().c_str()), 1;
    up_castrel.push_back(Seconds(t));

    t = Clock::now();
    auto hash = RunCommand(Context::Background(), "sha256sum " + ShellQuote(source));
    if (hash.err || hash.output.size() < 64) return std::fprintf(stderr, "sha256sum failed\n"), 1;
    if (!Run(with({"-T", source, url + "bench/signed.bin"}, "x-amz-content-sha256: " + hash.output.substr(0, 64))))
      return 1;
    up_signed.push_back(Seconds(t));

    t = Clock::now();
    if (!Run(with({"-T", source, url + "bench/curl.bin"}, "x-amz-content-sha256: UNSIGNED-PAYLOAD"))) return 1;
    up_unsigned.push_back(Seconds(t));

    t = Clock::now();
    auto reader = repo->GetObject(Context::Background(), "bench/castrel.bin", "records");
    if (!reader) return std::fprintf(stderr, "download: %s\n", reader.error().message().c_str()), 1;
    if (auto err = SaveFileToDisk(**reader, dir.path() + "/castrel.out"))
      return std::fprintf(stderr, "download: %s\n", err.message().c_str()), 1;
    reader->reset();
    down_castrel.push_back(Seconds(t));

    t = Clock::now();
    if (!Run(with({"-o", dir.path() + "/curl.out", url + "bench/curl.bin"}, "x-amz-content-sha256: UNSIGNED-PAYLOAD")))
      return 1;
    down_curl.push_back(Seconds(t));
  }

  const long peak = RssKb("VmHWM:");
  if (!Run({"/usr/bin/cmp", source, dir.path() + "/castrel.out"}) ||
      !Run({"/usr/bin/cmp", source, dir.path() + "/curl.out"}))
    return std::fprintf(stderr, "downloaded bytes differ\n"), 1;

  auto rate = [&](const std::vector<double>& s) { return static_cast<double>(mib) / bench::Median(s); };
  std::printf("storage bench: %lld MiB through the local signature-checking S3 server (python front + moto), "
              "median of %d alternating rounds\n", mib, rounds);
  std::printf("upload    castrel (signed, hashed parts) %8.1f MiB/s\n", rate(up_castrel));
  std::printf("          curl signed PUT (sha256sum + PUT) %8.1f MiB/s  castrel/it %.2f\n", rate(up_signed),
              rate(up_castrel) / rate(up_signed));
  std::printf("          curl unsigned PUT               %8.1f MiB/s  castrel/it %.2f\n", rate(up_unsigned),
              rate(up_castrel) / rate(up_unsigned));
  std::printf("download  castrel %8.1f MiB/s  curl %8.1f MiB/s  castrel/curl %.2f\n", rate(down_castrel),
              rate(down_curl), rate(down_castrel) / rate(down_curl));
  std::printf("peak RSS of this process: %.1f MB (%.1f MB before the transfers)\n", peak / 1024.0,
              baseline / 1024.0);
  return 0;
}
