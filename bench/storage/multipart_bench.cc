// multipart_bench [GiB] [side-by-side MiB]: uploads one generated file (6 GiB
// by default) to the local S3 server through the client castrel uses, as a
// multipart upload, and checks what the store holds against the file: the
// store's ETag of a multipart object is the MD5 of its parts' MD5s, so it
// matches only if every part arrived intact and in order. Prints time,
// throughput and the peak resident memory of this process. First, side by
// side, a smaller file (512 MiB; 0 skips it) three times with one part in
// flight and three times with four: medians and their ratio.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/hex.h"
#include "bench_util.h"
#include "storage/s3_client.h"
#include "test_support/s3_server.h"
#include "test_support/subprocess.h"

using namespace castrel;
using bench::Median;
using bench::RssKb;
using bench::WriteSource;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long long kMiB = 1 << 20;
constexpr long long kPart = 8 * kMiB;  // the client's part size for files up to 78 GiB

// The ETag a store gives a multipart object of this file cut in kPart parts.
std::string MultipartEtag(const std::string& path, long long size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string md5s;
  std::vector<char> buf(kMiB);
  long long parts = 0;
  for (long long off = 0; off < size; off += kPart, ++parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
    for (long long left = std::min(kPart, size - off); left > 0;) {
      ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<long long>(left, kMiB)));
      if (n <= 0) return ::close(fd), std::string();
      EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
      left -= n;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), out, &len);
    md5s.append(reinterpret_cast<char*>(out), len);
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(md5s.data(), md5s.size(), out, &len, EVP_md5(), nullptr);
  return EncodeHex(std::string_view(reinterpret_cast<char*>(out), len)) + "-" + std::to_string(parts);
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long long big = (argc > 1 ? std::atoll(argv[1]) : 6) << 30;
  const long long small = (argc > 2 ? std::atoll(argv[2]) : 512) * kMiB;
  const std::string bucket = "castrel-bench";

  testing::TempDir dir;
  auto server = testing::S3TestServer::Start({.buckets = {bucket}});
  if (!server) return std::fprintf(stderr, "%s\n", server.error().message().c_str()), 1;
  const S3Config store = (*server)->Config(bucket);
  auto client = [&](int parallel) {
    return S3Client::New("records", bucket, {.host = store.host, .access_key = store.access_key,
                                             .secret_key = store.secret_key, .parallel_parts = parallel});
  };
  const long baseline = RssKb("VmRSS:");

  const std::string small_path = dir.path() + "/small.bin";
  if (small > 0 && !WriteSource(small_path, small)) return std::fprintf(stderr, "cannot write %s\n", small_path.c_str()), 1;
  std::vector<double> one, four;
  for (int round = 0; round < (small > 0 ? 3 : 0); ++round) {
    for (int parallel : {1, 4}) {
      auto c = client(parallel);
      if (!c) return std::fprintf(stderr, "%s\n", c.error().message().c_str()), 1;
      auto t = Clock::now();
      auto info = (*c)->PutObjectFromFile(Context::Background(), "bench/small.bin", small_path);
      if (!info) return std::fprintf(stderr, "upload: %s\n", info.error().message().c_str()), 1;
      (parallel == 1 ? one : four).push_back(Seconds(t));
    }
  }
  ::unlink(small_path.c_str());
  const double mbs = static_cast<double>(small) / 1e6;
  if (small > 0)
    std::printf("%lld MiB, median of 3: one part in flight %.2f s (%.0f MB/s), four %.2f s (%.0f MB/s), ratio %.2fx\n",
              small / kMiB, Median(one), mbs / Median(one), Median(four), mbs / Median(four),
              Median(one) / Median(four));

  const std::string path = dir.path() + "/big.bin";
  if (!WriteSource(path, big)) return std::fprintf(stderr, "cannot write %s\n", path.c_str()), 1;
  const std::string expected = MultipartEtag(path, big);
  auto c = client(4);
  if (!c) return std::fprintf(stderr, "%s\n", c.error().message().c_str()), 1;
  auto t = Clock::now();
  auto info = (*c)->PutObjectFromFile(Context::Background(), "bench/big.bin", path);
  const double took = Seconds(t);
  if (!info) return std::fprintf(stderr, "upload: %s\n", info.error().message().c_str()), 1;
  ::unlink(path.c_str());
  auto head = (*c)->HeadObject(Context::Background(), "bench/big.bin");
  if (!head) return std::fprintf(stderr, "head: %s\n", head.error().message().c_str()), 1;
  const bool intact = head->size == big && head->etag == expected && info->etag == expected;
  std::printf("%.1f GiB: %.1f s, %.0f MB/s; stored ETag %s, expected %s: %s\n", static_cast<double>(big) / (1 << 30),
              took, static_cast<double>(big) / 1e6 / took, head->etag.c_str(), expected.c_str(),
              intact ? "intact" : "DIFFERENT");
  std::printf("peak resident memory of this process: %ld KiB (%ld KiB before the uploads)\n", RssKb("VmHWM:"),
              baseline);
  (void)(*c)->DeleteObject(Context::Background(), "bench/big.bin");
  (void)(*c)->DeleteObject(Context::Background(), "bench/small.bin");
  return intact ? 0 : 1;
}
