// Keychains from random bytes or hex text, and AES encryption over streams:
// "cbc" (PKCS#7 padding, the IV not written; whole input in memory, for
// short data such as wrapped keys) and "ofb" (streamed through a fixed
// buffer, output as long as input, for whole media files). OpenSSL's EVP
// does the AES. Encrypters are read-only after construction and may be used
// from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "crypto/keychain.h"

namespace castrel {

// n bytes from the operating system's secure random source.
Result<std::vector<std::uint8_t>> RandBytes(std::size_t n);
// Errors wrapped "generate key" / "generate init vector".
Result<Keychain> NewRandomKeychain(std::size_t key_size, std::size_t iv_size);
// Either letter case; lengths are not checked here. Errors wrapped
// "decode key" / "decode init vector".
Result<Keychain> NewKeychainFromHexStrings(std::string_view key_hex, std::string_view iv_hex);

class ReaderEncrypter {
 public:
  virtual ~ReaderEncrypter() = default;
  virtual Error DecryptReader(Reader& in, Writer& out) const = 0;
  virtual Error EncryptReader(Reader& in, Writer& out) const = 0;
};

class Encrypter final : public ReaderEncrypter {
 public:
  Error DecryptReader(Reader& in, Writer& out) const override;
  Error EncryptReader(Reader& in, Writer& out) const override;
  const Keychain& Key() const { return key_; }

 private:
  friend Result<Encrypter> NewEncrypter(std::string_view mode, const Keychain* keychain);
  Encrypter(std::string mode, Keychain key) : mode_(std::move(mode)), key_(std::move(key)) {}

  Error EncryptCBC(Reader& in, Writer& out) const;
  Error DecryptCBC(Reader& in, Writer& out) const;
  Error EncryptOFB(Reader& in, Writer& out) const;
  Error DecryptOFB(Reader& in, Writer& out) const;

  std::string mode_;
  Keychain key_;  // a copy: the encrypter never depends on the caller's object living on
};

// Checks in order: a random AES-256 keychain when none is given ("create
// random keychain"), key of 16/24/32 bytes ("invalid key size: %d"), IV of
// 16 ("invalid init vector size: expected=16, actual=%d"), mode "cbc" or
// "ofb", case-sensitive ("unknown mode: %s").
Result<Encrypter> NewEncrypter(std::string_view mode, const Keychain* keychain);

Result<std::vector<std::uint8_t>> DecryptBytes(const ReaderEncrypter& e, std::span<const std::uint8_t> data);
// Errors wrapped "decrypt key" / "decrypt init vector".
Result<Keychain> DecryptKeychain(const ReaderEncrypter& e, const Keychain& encrypted);
// Errors wrapped "open input file" / "create output file"; the decryption's
// own error unchanged. A partly written output stays on error.
Error DecryptFile(const ReaderEncrypter& e, const std::string& in_path, const std::string& out_path);

}  // namespace castrel
