// The sprite track's timing: the thumbnail period a duration picks and the
// WebVTT cues that point at their sheet and cell, pinned by tables.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "conversion/sprites.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;

TEST(SpriteTrack, PeriodBoundsAreExclusiveOnNanoseconds) {
  const std::pair<std::chrono::nanoseconds, int> cases[] = {
      {0s, 2},       {180s, 2},     {180s + 1ns, 4}, {600s, 4},     {600s + 1ns, 5},
      {1800s, 5},    {1800s + 1ns, 7}, {40min, 7},  {3600s, 7},     {3600s + 1ns, 10}, {4h, 10}};
  for (auto [d, want] : cases) EXPECT_EQ(SpritePeriodSeconds(d), want) << d.count() << "ns";
}

// Cues are picked out of tracks as long as real ones; the lists are made
// here instead of encoding hours of video.
TEST(SpriteTrack, CuesPointAtTheirSheetAndCell) {
  EXPECT_EQ(WebVttTrack(3, 2),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:02.000\nsprite-0.webp#xywh=0,0,160,90\n\n"
            "00:00:02.001 --> 00:00:04.000\nsprite-0.webp#xywh=160,0,160,90\n\n"
            "00:00:04.001 --> 00:00:06.000\nsprite-0.webp#xywh=320,0,160,90\n\n");
  EXPECT_EQ(WebVttTrack(0, 2), "WEBVTT\n\n");

  struct Case {
    const char* name;
    long thumbnails;
    int period;
    long cue;  // i
    std::string want;
  };
  const Case cases[] = {
      {"40 minutes, cue 21", 343, 7, 20, "00:02:20.001 --> 00:02:27.000\nsprite-1.webp#xywh=0,0,160,90\n\n"},
      {"cell 5", 20, 2, 5, "00:00:10.001 --> 00:00:12.000\nsprite-0.webp#xywh=0,90,160,90\n\n"},
      {"cell 19", 20, 2, 19, "00:00:38.001 --> 00:00:40.000\nsprite-0.webp#xywh=640,270,160,90\n\n"},
      {"45 thumbnails, last cue", 45, 2, 44, "00:01:28.001 --> 00:01:30.000\nsprite-2.webp#xywh=640,0,160,90\n\n"},
      {"4 hours, cue at 3 hours", 1440, 10, 1080,
       "03:00:00.001 --> 03:00:10.000\nsprite-54.webp#xywh=0,0,160,90\n\n"},
      {"hours past 99 are not wrapped", 36001, 10, 36000,
       "100:00:00.001 --> 100:00:10.000\nsprite-1800.webp#xywh=0,0,160,90\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string track = WebVttTrack(c.thumbnails, c.period);
    // Cue i is the (i+1)-th block after the header; every block is 3 lines.
    size_t pos = std::string("WEBVTT\n\n").size();
    for (long i = 0; i < c.cue; ++i)
      for (int line = 0; line < 3; ++line) pos = track.find('\n', pos) + 1;
    EXPECT_EQ(track.substr(pos, c.want.size()), c.want);
    EXPECT_TRUE(track.ends_with("\n\n"));
  }
  // Only the very first cue starts at ".000".
  const std::string track = WebVttTrack(45, 2);
  size_t starts_000 = 0, ends_000 = 0;
  for (size_t pos = 0; (pos = track.find(" --> ", pos)) != std::string::npos; pos += 5) {
    starts_000 += track.compare(pos - 4, 4, ".000") == 0;
    ends_000 += track.compare(pos + 5 + 8, 4, ".000") == 0;
  }
  EXPECT_EQ(starts_000, 1u);
  EXPECT_EQ(ends_000, 45u);
}

}  // namespace
}  // namespace castrel
