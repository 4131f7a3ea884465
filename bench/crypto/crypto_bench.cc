// crypto_bench [MiB] [rounds]: encrypts and decrypts one file (1024 MiB by
// default) with castrel's file steps and, alternating in the same run, with
// `openssl enc -aes-256-ofb` on the same file and keychain; prints median
// throughputs, their ratio, and this process's resident memory after a small
// and after the large file (openssl runs as a child and is not counted).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "crypto/aes.h"
#include "media/encryption.h"
#include "test_support/subprocess.h"

using namespace castrel;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double Timed(F&& f) {
  const auto t = Clock::now();
  if (!f()) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - t).count();
}

bool Check(const Error& e, const char* what) {
  if (e) std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  return !e;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  testing::TempDir dir;
  const std::string plain = dir.path() + "/source.bin", small = dir.path() + "/small.bin";
  const std::string ours = dir.path() + "/castrel.enc", theirs = dir.path() + "/openssl.enc";
  if (!bench::WriteSource(plain, mib << 20) || !bench::WriteSource(small, 16 << 20))
    return std::fprintf(stderr, "cannot write the sources\n"), 1;
  auto k = NewRandomKeychain(32, 16);
  if (!k) return 1;
  const std::string key = k->KeyHexString(), iv = k->InitVectorHexString();

  // The small file first: resident memory must not grow with the file.
  if (!Check(EncryptAdditionalFile(key, iv, small), "warm-up")) return 1;
  const long rss_small = bench::RssKb("VmHWM:");

  // EncryptAdditionalFile works in place, so each castrel round encrypts a
  // fresh copy made outside the timing; DecryptFileWithHexKey leaves the plain result
  // under the input's name.
  std::vector<double> enc_c, enc_o, dec_c, dec_o;
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::copy_file(plain, ours, std::filesystem::copy_options::overwrite_existing);
    enc_c.push_back(Timed([&] { return Check(EncryptAdditionalFile(key, iv, ours), "encrypt"); }));
    enc_o.push_back(Timed([&] {
      return bench::Run({"/usr/bin/openssl", "enc", "-aes-256-ofb", "-K", key, "-iv", iv, "-in", plain, "-out",
                         theirs});
    }));
    dec_c.push_back(Timed([&] { return Check(DecryptFileWithHexKey(key, iv, ours, ours + ".dec"), "decrypt"); }));
    dec_o.push_back(Timed([&] {
      return bench::Run({"/usr/bin/openssl", "enc", "-d", "-aes-256-ofb", "-K", key, "-iv", iv, "-in", theirs,
                         "-out", theirs + ".dec"});
    }));
    // DecryptFileWithHexKey keeps the ciphertext as "<in>.enc": it must equal openssl's.
    if (!bench::Run({"/usr/bin/cmp", ours + ".enc", theirs}) || !bench::Run({"/usr/bin/cmp", ours, plain}))
      return std::fprintf(stderr, "outputs differ\n"), 1;
    std::filesystem::remove(ours + ".enc");
  }
  const long rss_large = bench::RssKb("VmHWM:");

  auto rate = [&](const std::vector<double>& s) { return static_cast<double>(mib) / bench::Median(s); };
  std::printf("crypto bench: AES-256-OFB over a %lld MiB file, median of %d rounds (castrel and openssl alternate)\n",
              mib, rounds);
  std::printf("encrypt  castrel %8.1f MiB/s  openssl %8.1f MiB/s  ratio %.2f\n", rate(enc_c), rate(enc_o),
              rate(enc_c) / rate(enc_o));
  std::printf("decrypt  castrel %8.1f MiB/s  openssl %8.1f MiB/s  ratio %.2f\n", rate(dec_c), rate(dec_o),
              rate(dec_c) / rate(dec_o));
  std::printf("peak RSS of this process: %.1f MB after a 16 MiB file, %.1f MB after %lld MiB\n", rss_small / 1024.0,
              rss_large / 1024.0, mib);
  return 0;
}
