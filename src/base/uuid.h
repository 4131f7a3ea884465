// UUIDs as 16-byte values with canonical 36-character lower-case text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace castrel {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the canonical 8-4-4-4-12 form in either letter case; anything
  // else (including the empty text) is absent.
  static std::optional<Uuid> Parse(std::string_view text);
  // A random (version 4) UUID from the operating system's secure source.
  static Uuid NewRandom();

  std::string str() const;
  bool IsNil() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace castrel

template <>
struct fmt::formatter<castrel::Uuid> : fmt::formatter<std::string_view> {
  auto format(const castrel::Uuid& u, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.str(), ctx);
  }
};

template <>
struct std::hash<castrel::Uuid> {
  size_t operator()(const castrel::Uuid& u) const noexcept {
    size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
