// Hex text of bytes: keys, digests, identifiers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace castrel {

// Two lower-case digits per byte.
std::string EncodeHex(std::span<const std::uint8_t> bytes);
std::string EncodeHex(std::string_view bytes);

// The bytes of hex text in either letter case. Errors: "invalid byte: 'g'"
// for a character that is no hex digit, "odd length hex string" otherwise
// (a bad digit in a complete pair is reported first); key-management logs
// carry these texts.
Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text);

}  // namespace castrel
