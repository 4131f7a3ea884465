// An AES key with its initialisation vector and their lower-case hex forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/hex.h"

namespace castrel {

struct Keychain {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> init_vector;

  std::string KeyHexString() const { return EncodeHex(key); }
  std::string InitVectorHexString() const { return EncodeHex(init_vector); }
};

}  // namespace castrel
