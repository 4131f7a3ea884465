// The bounds a source must keep, read from what it declares: pictures made
// by the real ffmpeg in each accepted format, the frame sizes of a probe,
// and the disk room an encode needs.
#include <gtest/gtest.h>

#include <fstream>

#include "base/process.h"
#include "media/source_limits.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;

TEST(ReadPictureSize, EachFormatGivesItsDeclaredSize) {
  testing::TempDir dir;
  struct Case {
    std::string name, options;
    long long width, height;
  };
  const Case cases[] = {
      {"a.png", "", 322, 124},
      {"b.jpg", "", 640, 360},
      {"c.webp", "-c:v libwebp -lossless 0", 98, 50},
      {"d.webp", "-c:v libwebp -lossless 1", 1200, 8},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    CommandResult made = RunCommand(Context::Background().WithTimeout(60s),
                                    fmt::format("ffmpeg -v error -f lavfi -i testsrc2=s={}x{} -frames:v 1 {} {}",
                                                c.width, c.height, c.options, ShellQuote(path)));
    ASSERT_FALSE(made.err) << c.name << ": " << made.err.message() << made.error_tail;
    auto size = ReadPictureSize(path);
    ASSERT_TRUE(size) << c.name << ": " << size.error().message();
    EXPECT_EQ(size->width, c.width) << c.name;
    EXPECT_EQ(size->height, c.height) << c.name;
  }
  // A header alone declares the size: nothing after it is read.
  const std::string bomb = dir.path() + "/bomb.png";
  std::ofstream(bomb, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x3e\x80\0\0\x3e\x80", 24);
  auto size = ReadPictureSize(bomb);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width * size->height, 256'000'000);
  const std::string text = dir.path() + "/text.png";
  std::ofstream(text) << "not a picture";
  EXPECT_FALSE(ReadPictureSize(text));
}

TEST(CheckPixels, RefusesAboveTheBoundOnly) {
  EXPECT_FALSE(CheckPixels("source frame", {7680, 4320}, 50'000'000));  // 8K: 33 megapixels
  EXPECT_FALSE(CheckPixels("source frame", {16000, 16000}, 0));         // the check off
  EXPECT_EQ(CheckPixels("source frame", {16000, 16000}, 50'000'000).message(),
            "source frame of 16000x16000 pixels (256.0 megapixels) is more than application.max_source_pixels "
            "(50000000): refused before decoding");
}

TEST(VideoFrameSizes, OnlyVideoStreamsWithASize) {
  const auto sizes = VideoFrameSizes(
      R"([{"codec_type":"audio"},{"codec_type":"video","width":16000,"height":9000},)"
      R"({"codec_type":"video"},{"codec_type":"video","width":"1","height":2},{"codec_type":"video","width":2,"height":3}])");
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].width, 16000);
  EXPECT_EQ(sizes[1].height, 3);
  EXPECT_TRUE(VideoFrameSizes("not json").empty());
}

// Four renditions at their caps for ten hours need tens of GiB: refused
// unless the disk has them; a short one fits.
TEST(CheckDiskRoom, AnEncodeLargerThanTheFreeSpaceIsRefused) {
  testing::TempDir dir;
  Resolution r("1080p");
  r.max_rate = "5350k";
  const std::uint64_t hour = HlsOutputEstimate({r}, 1h);
  EXPECT_GT(hour, 5350ull * 1000 * 3600 / 8);  // more than the cap alone
  EXPECT_LT(hour, 5350ull * 1000 * 3600 / 8 * 2);
  EXPECT_FALSE(CheckDiskRoom(dir.path(), HlsOutputEstimate({r}, 10s)));
  const Error e = CheckDiskRoom(dir.path(), 1ull << 60);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("not enough disk space for the encode: " + dir.path() + " has ")) << e.message();
  EXPECT_GT(StillVideoOutputEstimate(10h), StillVideoOutputEstimate(1h));
}

}  // namespace
}  // namespace castrel
