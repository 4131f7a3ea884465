/*
 * Encrypts and decrypts streams with AES, and builds, checks and unwraps the keychains this needs.
 * NewEncrypter validates a keychain and mode once; afterwards each call on the encrypter picks the
 * CBC or OFB path and sets up its own OpenSSL state from the stored key and IV. That per-call
 * state is what lets one const encrypter serve several threads. CBC collects its whole input
 * before writing, while OFB writes chunk by chunk, so a late OFB failure leaves earlier output
 * behind.
 */
#include "crypto/aes.h"

#include <sys/random.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/bytes_reader.h"
#include "base/files.h"
#include "base/hex.h"

namespace castrel {
namespace {

// AES blocks are 16 bytes for all key lengths, and both modes used here take an IV of the same
// size.
constexpr std::size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key length alone selects AES-128, 192 or 256; other lengths give null, which NewCipher turns
// into an error. Anything but "cbc" is treated as OFB, so callers pass one of the two names.
const EVP_CIPHER* Cipher(std::string_view mode, std::size_t key_len) {
  const bool cbc = mode == "cbc";
  switch (key_len) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ofb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ofb();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ofb();
    default: return nullptr;
  }
}

// A fresh cipher state for one call; padding is ours, not OpenSSL's.
Result<CipherCtx> NewCipher(std::string_view mode, const Keychain& k, bool encrypt) {
  const EVP_CIPHER* cipher = Cipher(mode, k.key.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the IV length is checked before EVP_CipherInit_ex, which gets only a
  // pointer and would read 16 bytes whatever the vector holds. All failures in this condition
  // share one error.
  if (!cipher || k.init_vector.size() != kBlock || !ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k.key.data(), k.init_vector.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return Fail(Error::Wrap("create aes cipher",
                            Error::Format("crypto/aes: no AES {} with a {}-byte key", mode, k.key.size())));
  return ctx;
}

// Output is as long as input, because OFB works byte by byte and the CBC callers pass whole blocks
// with padding off. For the same reason no final call is needed to flush anything. The length is
// cast to int, so a single call must stay below 2 GiB; out needs room for n bytes.
Error Transform(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  int done = 0;
  if (n > 0 && EVP_CipherUpdate(ctx, out, &done, in, static_cast<int>(n)) != 1)
    return Error::New("aes: cipher update failed");
  return {};
}

// A read of zero bytes marks the end of the stream; a short read does not.
Result<std::vector<std::uint8_t>> ReadAll(Reader& in) {
  std::vector<std::uint8_t> all;
  char buf[4096];
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return all;
    all.insert(all.end(), buf, buf + *n);
  }
}

Error WriteBytes(Writer& out, const std::vector<std::uint8_t>& data) {
  return out.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// OFB: the key stream XORed onto every byte, through a fixed buffer.
Error StreamOFB(const Keychain& k, bool encrypt, Reader& in, Writer& out) {
  // The context lives for the whole loop and remembers its place in the key stream, so the result
  // does not depend on how the reader splits the data. Encrypting and decrypting are the same XOR
  // in this mode, whichever flag is passed.
  auto ctx = NewCipher("ofb", k, encrypt);
  if (!ctx) return ctx.error();
  static constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> plain(kChunk), mixed(kChunk);
  for (;;) {
    auto n = in.Read(plain);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Error e = Transform(ctx->get(), reinterpret_cast<const std::uint8_t*>(plain.data()), *n,
                            reinterpret_cast<std::uint8_t*>(mixed.data())))
      return e;
    // Only the *n bytes just read are written; the rest of the buffer may still hold an earlier
    // chunk.
    if (Error e = out.Write(std::string_view(mixed.data(), *n))) return e;
  }
}

// Collects output in memory so that DecryptBytes can reuse the stream interface.
class BytesWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
};

}  // namespace

Result<std::vector<std::uint8_t>> RandBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop retries
  // on EINTR and goes on from where it stopped. For n = 0 it makes no system call.
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Failf("getrandom: {}", std::strerror(errno));
    got += static_cast<std::size_t>(r);
  }
  return out;
}

Result<Keychain> NewRandomKeychain(std::size_t key_size, std::size_t iv_size) {
  auto key = RandBytes(key_size);
  if (!key) return Fail(Error::Wrap("generate key", key.error()));
  auto iv = RandBytes(iv_size);
  if (!iv) return Fail(Error::Wrap("generate init vector", iv.error()));
  return Keychain{std::move(*key), std::move(*iv)};
}

// Sizes are left to NewEncrypter or NewCipher, so a keychain of odd length can be returned from
// here without an error.
Result<Keychain> NewKeychainFromHexStrings(std::string_view key_hex, std::string_view iv_hex) {
  auto key = DecodeHex(key_hex);
  if (!key) return Fail(Error::Wrap("decode key", key.error()));
  auto iv = DecodeHex(iv_hex);
  if (!iv) return Fail(Error::Wrap("decode init vector", iv.error()));
  return Keychain{std::move(*key), std::move(*iv)};
}

// Without a keychain the caller has to fetch the generated one through Key(), or the data cannot
// be decrypted later.
Result<Encrypter> NewEncrypter(std::string_view mode, const Keychain* keychain) {
  Keychain key;
  if (keychain) {
    key = *keychain;
  } else {
    auto fresh = NewRandomKeychain(32, kBlock);
    if (!fresh) return Fail(Error::Wrap("create random keychain", fresh.error()));
    key = std::move(*fresh);
  }
  const std::size_t k = key.key.size();
  // Checking here reports a bad keychain when the encrypter is built, rather than at its first
  // use.
  if (k != 16 && k != 24 && k != 32) return Failf("invalid key size: {}", k);
  if (key.init_vector.size() != kBlock)
    return Failf("invalid init vector size: expected={}, actual={}", kBlock, key.init_vector.size());
  if (mode != "cbc" && mode != "ofb") return Failf("unknown mode: {}", mode);
  return Encrypter(std::string(mode), std::move(key));
}

Error Encrypter::EncryptReader(Reader& in, Writer& out) const {
  if (mode_ == "cbc") return EncryptCBC(in, out);
  if (mode_ == "ofb") return EncryptOFB(in, out);
  return Error::Format("unknown mode: {}", mode_);
}

Error Encrypter::DecryptReader(Reader& in, Writer& out) const {
  if (mode_ == "cbc") return DecryptCBC(in, out);
  if (mode_ == "ofb") return DecryptOFB(in, out);
  return Error::Format("unknown mode: {}", mode_);
}

// Pads up to the next block boundary: 20 bytes get 12 bytes of value 12 and become 32, while 32
// bytes get a full block of 16s and become 48. Empty input therefore yields one block. Nothing is
// written to out until all of the data is encrypted.
Error Encrypter::EncryptCBC(Reader& in, Writer& out) const {
  auto ctx = NewCipher("cbc", key_, true);
  if (!ctx) return ctx.error();
  auto data = ReadAll(in);
  if (!data) return Error::Wrap("read from reader", data.error());
  const std::size_t pad = kBlock - data->size() % kBlock;  // 1..16: a full block when already aligned
  data->insert(data->end(), pad, static_cast<std::uint8_t>(pad));
  std::vector<std::uint8_t> sealed(data->size());
  if (Error e = Transform(ctx->get(), data->data(), data->size(), sealed.data())) return Error::Wrap("create aes cipher", e);
  if (Error e = WriteBytes(out, sealed)) return Error::Wrap("write encrypted data", e);
  return {};
}

Error Encrypter::DecryptCBC(Reader& in, Writer& out) const {
  auto ctx = NewCipher("cbc", key_, false);
  if (!ctx) return ctx.error();
  auto data = ReadAll(in);
  if (!data) return Error::Wrap("read from reader", data.error());
  // Padding is off in OpenSSL, so a trailing partial block would be held back silently; this check
  // turns it into an error. Empty input passes and gives empty output.
  if (data->size() % kBlock != 0)
    return Error::Format("crypto/aes: input of {} bytes is not a whole number of blocks", data->size());
  std::vector<std::uint8_t> plain(data->size());
  if (Error e = Transform(ctx->get(), data->data(), data->size(), plain.data())) return Error::Wrap("create aes cipher", e);
  // Lenient unpadding, as the producers of these keys expect: the last byte
  // says how many to drop, unchecked; a count beyond the data drops nothing.
  if (!plain.empty()) {
    // For 32 decrypted bytes, a last byte of 12 leaves 20, a last byte of 0 leaves all 32, and so
    // does a last byte of 200.
    const std::size_t n = plain.back();
    if (n <= plain.size()) plain.resize(plain.size() - n);
  }
  if (Error e = WriteBytes(out, plain)) return Error::Wrap("write decrypted data", e);
  return {};
}

Error Encrypter::EncryptOFB(Reader& in, Writer& out) const {
  if (Error e = StreamOFB(key_, true, in, out)) return Error::Wrap("encrypt reader data", e);
  return {};
}

Error Encrypter::DecryptOFB(Reader& in, Writer& out) const {
  if (Error e = StreamOFB(key_, false, in, out)) return Error::Wrap("decrypt reader data", e);
  return {};
}

// The bytes are moved out explicitly because a member of a local object would otherwise be copied
// on return.
Result<std::vector<std::uint8_t>> DecryptBytes(const ReaderEncrypter& e, std::span<const std::uint8_t> data) {
  BytesReader in(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  BytesWriter out;
  if (Error err = e.DecryptReader(in, out)) return Fail(err);
  return std::move(out.bytes);
}

// Key and IV are unwrapped as two separate messages, each starting again from the IV of e. The
// lengths of the results are not checked here.
Result<Keychain> DecryptKeychain(const ReaderEncrypter& e, const Keychain& encrypted) {
  auto key = DecryptBytes(e, encrypted.key);
  if (!key) return Fail(Error::Wrap("decrypt key", key.error()));
  auto iv = DecryptBytes(e, encrypted.init_vector);
  if (!iv) return Fail(Error::Wrap("decrypt init vector", iv.error()));
  return Keychain{std::move(*key), std::move(*iv)};
}

// The output is created only after the input has opened, so a missing input leaves out_path
// untouched.
Error DecryptFile(const ReaderEncrypter& e, const std::string& in_path, const std::string& out_path) {
  auto in = FileReader::Open(in_path);
  if (!in) return Error::Wrap("open input file", in.error());
  auto out = FileWriter::Create(out_path);
  if (!out) return Error::Wrap("create output file", out.error());
  return e.DecryptReader(**in, **out);
}

}  // namespace castrel
