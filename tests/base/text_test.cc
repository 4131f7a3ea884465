/*
 * Table tests for the ASCII text helpers: case mapping, trimming and case-blind comparison. The
 * tables mix ordinary words with bytes just outside the ASCII sets, so a helper that followed
 * Unicode rules would fail them.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace castrel {
namespace {

TEST(Text, CaseMappingTouchesAsciiLettersOnly) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {".MP4", ".mp4", ".MP4"},
      {"a1_Z@[`{", "a1_z@[`{", "A1_Z@[`{"},  // neighbours of the letter ranges stay
      {"\xc3\x84x", "\xc3\x84x", "\xc3\x84X"},  // UTF-8 bytes pass through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AsciiLower(c.in), c.lower);
    EXPECT_EQ(AsciiUpper(c.in), c.upper);
  }
}

TEST(Text, TrimAsciiSpace) {
  struct Case {
    std::string_view in, want;
  };
  // The last row carries a NUL, kept by the explicit length, and expects it to survive: NUL does
  // not count as space.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"x", "x"},
      {" \tetag value\r\n", "etag value"},
      {"a  b", "a  b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
      {std::string_view("\0x", 2), std::string_view("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimAsciiSpace(c.in), c.want);
  }
}

TEST(Text, EqualsIgnoringAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // '@' is 0x40 and '`' is 0x60, the same 0x20 apart as 'A' and 'a', so a comparison that merely
  // masked that bit would match them.
  const Case cases[] = {
      {"", "", true},
      {"X-Amz-Date", "x-amz-date", true},
      {"etag", "etags", false},
      {"etag", "etaG ", false},
      {"@", "`", false},  // one apart from 'A' and 'a' in the table
      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.want);
    // The swapped call shows that argument order does not matter, also where the lengths differ.
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace castrel
