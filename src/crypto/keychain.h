// An AES key with its initialisation vector and their lower-case hex forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/hex.h"

namespace castrel {

struct Keychain {
  std::vector<std::uint8_t> Key;
  std::vector<std::uint8_t> InitVector;

  std::string KeyHexString() const { return EncodeHex(Key); }
  std::string InitVectorHexString() const { return EncodeHex(InitVector); }
};

}  // namespace castrel
