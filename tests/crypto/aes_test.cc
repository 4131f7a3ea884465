// AES over streams, pinned by NIST SP 800-38A vectors and by the openssl
// command line, plus the checks and the lenient unpadding peers rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "base/process.h"
#include "crypto/aes.h"
#include "test_support/string_reader.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

// SP 800-38A, F.2.1 (CBC-AES128) and F.4.1 (OFB-AES128).
constexpr const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* kIv = "000102030405060708090a0b0c0d0e0f";
// Four whole blocks, 64 bytes, so the chaining from block to block is exercised and CBC gets
// aligned input.
constexpr const char* kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kCbc =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
constexpr const char* kOfb =
    "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
    "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e";

// Built from the iterator range, so zero bytes inside the data are kept.
std::string Bytes(const char* hex) {
  auto b = DecodeHex(hex);
  EXPECT_TRUE(b);
  return std::string(b->begin(), b->end());
}

// Reports through EXPECT because the ASSERT macros need a function that returns void.
Encrypter Make(const char* mode, const Keychain& k) {
  auto e = NewEncrypter(mode, &k);
  EXPECT_TRUE(e) << e.error().message();
  return std::move(*e);
}

// The default piece of 7 bytes does not divide 16, so blocks straddle the reads and the stream
// code has to carry partial blocks over from one read to the next.
std::string Through(const Encrypter& e, bool encrypt, const std::string& input, size_t piece = 7) {
  testing::StringReader in(input, piece);
  testing::StringWriter out;
  Error err = encrypt ? e.EncryptReader(in, out) : e.DecryptReader(in, out);
  EXPECT_FALSE(err) << err.message();
  return out.text;
}

TEST(Aes, NistVectors) {
  auto k = NewKeychainFromHexStrings(kKey, kIv);
  ASSERT_TRUE(k);
  const Encrypter cbc = Make("cbc", *k), ofb = Make("ofb", *k);
  // CBC adds one whole pad block to aligned input; the rest is the vector.
  const std::string sealed = Through(cbc, true, Bytes(kPlain));
  ASSERT_EQ(sealed.size(), 80u);
  // The published vector has no padding, so the fifth block is left out of this comparison; the
  // decryption below covers it.
  EXPECT_EQ(EncodeHex(sealed.substr(0, 64)), kCbc);
  EXPECT_EQ(Through(cbc, false, sealed), Bytes(kPlain));
  EXPECT_EQ(EncodeHex(Through(ofb, true, Bytes(kPlain))), kOfb);
  // OFB adds no padding, so the published ciphertext can be fed in as it stands.
  EXPECT_EQ(Through(ofb, false, Bytes(kOfb)), Bytes(kPlain));
}

TEST(Aes, LengthsAtBlockEdgesRoundTrip) {
  for (size_t key_size : {16u, 24u, 32u}) {
    auto k = NewRandomKeychain(key_size, 16);
    ASSERT_TRUE(k);
    const Encrypter cbc = Make("cbc", *k), ofb = Make("ofb", *k);
    // 15, 16 and 17 sit around one block; 100000 is exactly 6250 blocks, so CBC must still append
    // a whole pad block to it.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 32u, 100000u}) {
      SCOPED_TRACE(std::to_string(key_size) + "-byte key, " + std::to_string(n) + " bytes");
      std::string plain(n, '\0');
      // 31 is odd, so the byte values repeat only after 256 positions, and a lost or swapped block
      // within that span shows up as a difference.
      for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 31 + 7);
      const std::string c = Through(cbc, true, plain);
      // For example, 0 and 15 bytes both give 16, while 16 bytes give 32.
      EXPECT_EQ(c.size(), (n / 16 + 1) * 16);  // 1 to 16 pad bytes
      EXPECT_EQ(Through(cbc, false, c), plain);
      const std::string o = Through(ofb, true, plain);
      EXPECT_EQ(o.size(), n);
      EXPECT_EQ(Through(ofb, false, o), plain);
      EXPECT_EQ(Through(ofb, true, plain, 4096), o);  // the same whatever the read sizes
    }
  }
}

// The unpadding trusts the last byte: 0 or a count beyond the data drops
// nothing; other counts drop that many bytes unchecked.
TEST(Aes, LenientUnpaddingAndBadLengths) {
  auto k = NewKeychainFromHexStrings(kKey, kIv);
  ASSERT_TRUE(k);
  const Encrypter cbc = Make("cbc", *k);
  // The input must be a multiple of 16 bytes. 32 bytes encrypt to 48, and cutting back to 32
  // removes just the pad block; CBC chains forward, so the blocks before it do not depend on it.
  auto seal_raw = [&](const std::string& block) {  // CBC without our padding, via the openssl vector
    auto e = Make("cbc", *k);
    return Through(e, true, block).substr(0, block.size());
  };
  std::string zero_last(32, 'a');
  zero_last.back() = '\0';
  EXPECT_EQ(Through(cbc, false, seal_raw(zero_last)), zero_last);
  std::string huge_last(16, 'b');
  // 0x40 is 64, more than the 16 bytes there are.
  huge_last.back() = '\x40';
  EXPECT_EQ(Through(cbc, false, seal_raw(huge_last)), huge_last);
  // The two bytes before the count are 'c' rather than 3, which strict PKCS#7 would refuse; here
  // 16 - 3 = 13 bytes remain.
  std::string three(16, 'c');
  three.back() = '\x03';
  EXPECT_EQ(Through(cbc, false, seal_raw(three)), std::string(13, 'c'));
  // Empty ciphertext has no last byte to look at; it gives empty text and no error, although
  // encrypting empty text gives 16 bytes.
  EXPECT_EQ(Through(cbc, false, ""), "");

  // 20 bytes are one block and a quarter, which CBC cannot decrypt, so an error is due.
  testing::StringReader ragged(std::string(20, 'x'));
  testing::StringWriter out;
  EXPECT_TRUE(cbc.DecryptReader(ragged, out));
}

TEST(Aes, ConstructionChecksInOrder) {
  Keychain k20{std::vector<std::uint8_t>(20), std::vector<std::uint8_t>(16)};
  Keychain iv8{std::vector<std::uint8_t>(16), std::vector<std::uint8_t>(8)};
  Keychain ok{std::vector<std::uint8_t>(16), std::vector<std::uint8_t>(16)};
  // The first row has both a bad key size and an unknown mode, and the wanted message shows that
  // the key size is checked first. The last row is sound but for its mode, which shows that mode
  // names are case-sensitive.
  const struct {
    const char* mode;
    const Keychain* key;
    std::string want;
  } cases[] = {
      {"XTS", &k20, "invalid key size: 20"},
      {"cbc", &iv8, "invalid init vector size: expected=16, actual=8"},
      {"CBC", &ok, "unknown mode: CBC"},
  };
  for (const auto& c : cases) {
    auto e = NewEncrypter(c.mode, c.key);
    ASSERT_FALSE(e) << c.want;
    EXPECT_EQ(e.error().message(), c.want);
  }
  // Without a keychain the encrypter supplies its own, which the caller reads back through Key().
  auto random = NewEncrypter("ofb", nullptr);
  ASSERT_TRUE(random);
  EXPECT_EQ(random->Key().key.size(), 32u);
  EXPECT_EQ(random->Key().init_vector.size(), 16u);

  // The key part decodes, so the message has to name the init vector.
  auto bad = NewKeychainFromHexStrings("0AFF", "zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decode init vector: invalid byte: 'z'");
  // Decoding does not check sizes: a two-byte key and an empty init vector pass here, and
  // NewEncrypter is what refuses them. The digits come back in lower case.
  auto upper = NewKeychainFromHexStrings("0AFF", "");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->KeyHexString(), "0aff");
  EXPECT_EQ(NewKeychainFromHexStrings("abc", "").error().message(), "decode key: odd length hex string");
}

// A record keychain wrapped with CBC under a master key, as the client API
// delivers it: 48 and 32 bytes of ciphertext that unwrap to 32 and 16.
TEST(Aes, KeychainUnwrapAndFileDecryptionInteroperateWithOpenssl) {
  auto master = NewRandomKeychain(32, 16);
  auto record = NewRandomKeychain(32, 16);
  ASSERT_TRUE(master && record);
  const Encrypter wrap = Make("cbc", *master);
  const std::string key_c = Through(wrap, true, std::string(record->key.begin(), record->key.end()));
  const std::string iv_c = Through(wrap, true, std::string(record->init_vector.begin(), record->init_vector.end()));
  ASSERT_EQ(key_c.size(), 48u);
  ASSERT_EQ(iv_c.size(), 32u);
  // This keychain holds ciphertext of 48 and 32 bytes, which are not AES sizes; it can be built
  // because sizes are not checked at decoding.
  auto wrapped = NewKeychainFromHexStrings(EncodeHex(key_c), EncodeHex(iv_c));
  ASSERT_TRUE(wrapped);
  auto unwrapped = DecryptKeychain(wrap, *wrapped);
  ASSERT_TRUE(unwrapped) << unwrapped.error().message();
  EXPECT_EQ(unwrapped->key, record->key);
  EXPECT_EQ(unwrapped->init_vector, record->init_vector);

  // A file encrypted by the openssl tool in OFB decrypts to the original.
  testing::TempDir dir;
  std::string plain;
  // 251 shares no factor with 16, so the pattern shifts against the block boundaries and lines up
  // again only after 4016 bytes.
  for (int i = 0; i < 200000; ++i) plain.push_back(static_cast<char>(i % 251));
  const std::string in = dir.Write("plain.bin", plain);
  const std::string enc = dir.path() + "/file.enc", dec = dir.path() + "/file.dec";
  // With -K and -iv openssl uses the raw key and vector and writes no salt header, so the file is
  // bare ciphertext.
  CommandResult r = RunCommand(Context::Background(),
                               "openssl enc -aes-256-ofb -K " + record->KeyHexString() + " -iv " +
                                   record->InitVectorHexString() + " -in " + ShellQuote(in) + " -out " +
                                   ShellQuote(enc));
  ASSERT_FALSE(r.err) << r.err.message();
  const Encrypter file = Make("ofb", *record);
  ASSERT_FALSE(DecryptFile(file, enc, dec));
  EXPECT_EQ(testing::ReadFile(dec), plain);

  // The output path was writable a moment ago, so the error must come from the input.
  Error missing = DecryptFile(file, dir.path() + "/none", dec);
  EXPECT_TRUE(missing.message().starts_with("open input file: ")) << missing.message();
  // Here the input exists and the output directory does not, so the error must come from the
  // output.
  Error no_dir = DecryptFile(file, enc, dir.path() + "/no/such/out");
  EXPECT_TRUE(no_dir.message().starts_with("create output file: ")) << no_dir.message();
}

}  // namespace
}  // namespace castrel
