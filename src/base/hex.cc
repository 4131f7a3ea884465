/*
 * Converts bytes to hex text through a digit table, and back by joining digits in pairs, high half
 * first.
 */
#include "base/hex.h"

namespace castrel {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // 0xAF gives index 10, 'a', then index 15, 'f'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  return EncodeHex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // Stops before a lone last digit, which the length check below reports: "abc" decodes 0xAB and
  // then fails, while "xbc" fails on 'x' first.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = DigitValue(text[i]), lo = DigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Failf("invalid byte: {:?}", text[hi < 0 ? i : i + 1]);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2) return Failf("odd length hex string");
  return out;
}

}  // namespace castrel
