// An AES key with its initialisation vector and their lower-case hex forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace castrel {

struct Keychain {
  std::vector<std::uint8_t> Key;
  std::vector<std::uint8_t> InitVector;

  std::string KeyHexString() const { return Hex(Key); }
  std::string InitVectorHexString() const { return Hex(InitVector); }

  static std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
      s.push_back(kDigits[b >> 4]);
      s.push_back(kDigits[b & 0xf]);
    }
    return s;
  }
};

}  // namespace castrel
