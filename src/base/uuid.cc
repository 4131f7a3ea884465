/*
 * Turns UUID text into 16 bytes and back through the hex helpers, and draws new random values from
 * OpenSSL.
 */
#include "base/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "base/hex.h"

namespace castrel {

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place != (text[i] == '-')) return std::nullopt;
    if (!dash_place) digits.push_back(text[i]);
  }
  // The loop passes only 36 characters with 4 dashes in place, so 32 digits remain and decode to
  // the 16 bytes that out holds.
  auto bytes = DecodeHex(digits);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return Uuid(out);
}

Uuid Uuid::NewRandom() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("secure random source failed");  // start-up cannot go on without it
  // Byte 6 gets the version nibble 4 and byte 8 the variant bits 10: 0xff in both becomes 0x4f and
  // 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return Uuid(b);
}

std::string Uuid::str() const {
  const std::span<const std::uint8_t> b(bytes_);
  return fmt::format("{}-{}-{}-{}-{}", EncodeHex(b.subspan(0, 4)), EncodeHex(b.subspan(4, 2)),
                     EncodeHex(b.subspan(6, 2)), EncodeHex(b.subspan(8, 2)), EncodeHex(b.subspan(10)));
}

bool Uuid::IsNil() const {
  for (auto b : bytes_)
    if (b) return false;
  return true;
}

}  // namespace castrel
