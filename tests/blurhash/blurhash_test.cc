// The encoder against a plain second implementation of the algorithm on the
// same pixels, and its bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/process.h"
#include "blurhash/blurhash.h"
#include "test_support/build_dirs.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

// A picture with smooth and sharp parts in every channel, so every
// component carries weight and rounding edges are exercised.
std::vector<std::uint8_t> Pattern(int w, int h) {
  // The red ramp divides by w - 1, so w must be at least 2; the one-pixel-wide cases fill a flat
  // buffer instead of calling this.
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(255 * x / (w - 1));
      // The sine swings between -1 and 1, so green stays within 7 to 247 and the cast to a byte
      // cannot wrap.
      p[1] = static_cast<std::uint8_t>(127 + 120 * std::sin(x * 0.7 + y * 0.3));
      p[2] = (x / 5 + y / 4) % 2 ? 230 : 15;
    }
  return px;
}

// Gets the expected hash by writing the pixels as a binary PPM file and feeding it to the Python
// script on standard input. A failed run is recorded as a test failure, but whatever was printed
// is still returned.
std::string ReferenceHash(const std::vector<std::uint8_t>& px, int w, int h, int xc, int yc) {
  testing::TempDir dir;
  const std::string ppm = dir.path() + "/p.ppm";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the command below opens it.
  std::ofstream(ppm, std::ios::binary) << "P6\n" << w << " " << h << "\n255\n"
                                       << std::string(px.begin(), px.end());
  CommandResult r = RunCommand(Context::Background(),
                               fmt::format("python3 {} {} {} < {}",
                                           ShellQuote(testing::SourceDir() + "/tests/blurhash/reference_blurhash.py"),
                                           xc, yc, ShellQuote(ppm)));
  EXPECT_FALSE(r.err) << r.err.message();
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

TEST(BlurHash, EqualsThePlainImplementationWithTheExpectedLength) {
  struct Case {
    int w, h, xc, yc;
  };
  const Case cases[] = {{23, 17, 1, 1}, {23, 17, 4, 3}, {23, 17, 9, 9}, {31, 12, 3, 7}, {1, 1, 9, 9}, {1, 9, 2, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} pixels, {}x{} components", c.w, c.h, c.xc, c.yc));
    const auto px = c.w > 1 ? Pattern(c.w, c.h) : std::vector<std::uint8_t>(static_cast<size_t>(c.h) * 3, 200);
    auto hash = EncodeBlurHash(c.xc, c.yc, {c.w, c.h, static_cast<size_t>(c.w) * 3, px});
    ASSERT_TRUE(hash) << hash.error().message();
    // Four leading characters plus two per component: 4x3 components give 4 + 24 = 28, and 1x1
    // gives 6.
    EXPECT_EQ(hash->size(), 4u + 2u * c.xc * c.yc);
    EXPECT_EQ(*hash, ReferenceHash(px, c.w, c.h, c.xc, c.yc));
  }
}

TEST(BlurHash, RowsFedOneByOneGiveTheSameHash) {
  const int w = 23, h = 17;
  const auto px = Pattern(w, h);
  auto whole = EncodeBlurHash(5, 4, {w, h, w * 3u, px});
  auto enc = BlurHashEncoder::Create(5, 4, w, h);
  ASSERT_TRUE(whole && enc);
  // The early Finish must fail without spoiling the encoder, because the same object takes all 17
  // rows next.
  EXPECT_FALSE(enc->Finish()) << "rows missing";
  for (int y = 0; y < h; ++y) ASSERT_FALSE(enc->AddRow(std::span(px).subspan(y * w * 3u, w * 3u)));
  // This 18th row must be refused without being added to the sums, or the hash compared below
  // would differ.
  EXPECT_TRUE(enc->AddRow(std::span(px).subspan(0, w * 3u))) << "a row too many";
  EXPECT_EQ(enc->Finish().value_or(""), *whole);
}

TEST(BlurHash, RefusesComponentCountsOutOfRangeAndBuffersTooSmall) {
  const auto px = Pattern(4, 4);
  for (auto [xc, yc] : {std::pair{0, 3}, {3, 0}, {10, 3}, {3, 10}, {-1, 1}}) {
    auto hash = EncodeBlurHash(xc, yc, {4, 4, 12, px});
    ASSERT_FALSE(hash) << xc << "x" << yc;
    EXPECT_TRUE(hash.error().Contains("components must be between 1 and 9")) << hash.error().message();
  }
  // Each line breaks one bound: five rows of 12 bytes need 60 where the buffer has 48, a stride of
  // 11 is less than 4 pixels of 3 bytes, and the width is zero.
  EXPECT_FALSE(EncodeBlurHash(3, 3, {4, 5, 12, px}));
  EXPECT_FALSE(EncodeBlurHash(3, 3, {4, 4, 11, px}));
  EXPECT_FALSE(EncodeBlurHash(3, 3, {0, 4, 12, px}));
}

}  // namespace
}  // namespace castrel
