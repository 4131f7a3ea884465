// Keychains and ciphertext made in memory for the encryption tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aes.h"
#include "test_support/string_reader.h"

namespace castrel::testing {

inline Keychain RandomKeychain(size_t key, size_t iv) {
  auto k = NewRandomKeychain(key, iv);
  EXPECT_TRUE(k) << k.error().message();
  return *k;
}

// `plain` encrypted with `k` in `mode` ("ofb" or "cbc").
inline std::string Seal(const char* mode, const Keychain& k, std::string_view plain) {
  auto e = NewEncrypter(mode, &k);
  EXPECT_TRUE(e) << e.error().message();
  StringReader in{std::string(plain)};
  StringWriter out;
  EXPECT_FALSE(e->EncryptReader(in, out));
  return out.text;
}

inline std::string AsText(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace castrel::testing
