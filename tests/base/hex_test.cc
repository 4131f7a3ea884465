/*
 * Checks EncodeHex and DecodeHex against each other over the whole byte range, then pins the
 * lower-case output and the exact error text for malformed input.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace castrel {
namespace {

TEST(Hex, EveryByteRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = EncodeHex(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Two digits per byte put byte 252 at character 252 * 2 = 504, so this tail covers the last four
  // bytes.
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  auto back = DecodeHex(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, all);
}

TEST(Hex, EncodesTextBytesLowerCase) {
  EXPECT_EQ(EncodeHex(std::string_view("")), "");
  // The explicit length keeps the leading NUL, at which a view made from the bare literal would
  // end.
  EXPECT_EQ(EncodeHex(std::string_view("\x00\xab\x7f", 3)), "00ab7f");
}

TEST(Hex, Decode) {
  struct Case {
    std::string_view text;
    std::vector<std::uint8_t> want;
    std::string want_error;  // empty: success
  };
  // " 00" has three characters, yet its first pair holds the space, so the bad digit is reported.
  const Case cases[] = {
      {"", {}, ""},
      {"0aFf", {0x0a, 0xff}, ""},
      {"ABCDEF", {0xab, 0xcd, 0xef}, ""},
      {"abc", {}, "odd length hex string"},
      {"0g", {}, "invalid byte: 'g'"},
      {"g0", {}, "invalid byte: 'g'"},
      {" 00", {}, "invalid byte: ' '"},
      {"0x12", {}, "invalid byte: 'x'"},
      // A bad digit in a whole pair wins over the odd length; a lone last
      // digit is never looked at.
      {"0gz", {}, "invalid byte: 'g'"},
      {"00z", {}, "odd length hex string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeHex(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace castrel
