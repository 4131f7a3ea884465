// Sources that are not ordinary landscape, progressive, square-pixel clips
// with one video and one audio track: their shape as probed, the command
// variants it picks, and what the real tools make of each kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "test_support/media_fixtures.h"
#include "test_support/profiles.h"
#include "media/ffmpeg.h"
#include "media/hls.h"
#include "media/source_shape.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using testing::MakeProfile;
using testing::TempDir;

// The last two strings of a profile come out as -maxrate and -bufsize, so 360p gives 856k and
// 1200k in the pinned command below. Widths and heights are landscape; a portrait source swaps
// them.
const Resolution k360 = MakeProfile("360p", 640, 360, 800000, "856k", "1200k");
const Resolution k480 = MakeProfile("480p", 854, 480, 1400000, "1498k", "2100k");
const Resolution k720 = MakeProfile("720p", 1280, 720, 2800000, "2996k", "4200k");
const Resolution k1080 = MakeProfile("1080p", 1920, 1080, 5000000, "5350k", "7500k");

// This text is concatenated into format strings that go through fmt::runtime, so it must not
// contain braces: fmt would read them as placeholders.
const std::string kIn =
    "-protocol_whitelist file -format_whitelist "
    "mov,matroska,mp3,aac,wav,ogg,flac,aiff,mpegts,avi,flv,asf,mpeg,dv,gif,mxf,h264,hevc,amr,ac3,caf";
// The scale fits the picture into the box without distortion, which can leave an odd side;
// mod(iw,2) then adds one column or row, so 85 becomes 86. The backslash keeps the comma inside
// the expression from ending the filter.
const std::string kFit360 =
    R"(scale=w=640:h=360:force_original_aspect_ratio=decrease,pad='iw+mod(iw\,2)':'ih+mod(ih\,2)')";

// Sets the size only. Pixel ratio, field order, sound and stream map stay at their defaults, so a
// case built from it varies nothing but the picture's size.
SourceShape Shape(int width, int height) {
  SourceShape s;
  s.width = width;
  s.height = height;
  return s;
}

// ---- the shape as read from the probe's output ----

TEST(SourceShapeFromProbe, ReadsPictureSoundAndStreams) {
  // These are bare stream objects without the enclosing array, so that a case can join several
  // with commas; the loop below adds the brackets and the outer object.
  const std::string video_1080 = R"({"index":0,"codec_type":"video","width":1920,"height":1080,)"
                                 R"("sample_aspect_ratio":"1:1","field_order":"progressive"})";
  const std::string aac = R"({"index":1,"codec_type":"audio","sample_rate":"44100","channels":2})";
  struct Case {
    const char* name;
    std::string streams;
    // Expected after rotation: a quarter turn swaps the sides and inverts the pixel ratio, so
    // 1920x1080 at 4:3 becomes 1080x1920 at 3:4. A half turn changes neither.
    int width, height, sar_num, sar_den;
    // Portrait is judged on the displayed picture, not the stored one: 720x576 with 1:2 pixels
    // shows 360 wide and 576 high, so it counts as portrait although its stored width is the
    // larger side.
    bool interlaced, portrait;
    // Both are 0 when there is no audio stream, or when its values do not have the expected type.
    int rate, channels;
    // Empty means that no -map option is needed. An extra track such as subtitles or data fills
    // them in, and then only for the kinds of stream present: video plus data sets map_video and
    // leaves map_audio empty.
    std::optional<int> map_video, map_audio;
  };
  // The cover picture case has four streams: 0 is skipped as an attached picture, so video is 2,
  // and audio 3 wins over 1 by its default flag. The odd values case gives strings where numbers
  // belong and the reverse, a negative height, and array entries that are not objects; each is
  // ignored without failing the whole probe.
  const Case cases[] = {
      {"ordinary", video_1080 + "," + aac, 1920, 1080, 1, 1, false, false, 44100, 2, {}, {}},
      {"coded portrait", R"({"index":0,"codec_type":"video","width":1080,"height":1920})", 1080, 1920, 1, 1, false,
       true, 0, 0, {}, {}},
      {"display matrix -90",
       R"({"index":0,"codec_type":"video","width":1920,"height":1080,"sample_aspect_ratio":"4:3",)"
       R"("side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]})",
       1080, 1920, 3, 4, false, true, 0, 0, {}, {}},
      {"display matrix 180", R"({"index":0,"codec_type":"video","width":1920,"height":1080,)"
                             R"("side_data_list":[{"rotation":180}]})",
       1920, 1080, 1, 1, false, false, 0, 0, {}, {}},
      {"rotate tag 270", R"({"index":0,"codec_type":"video","width":640,"height":360,"tags":{"rotate":"270"}})", 360,
       640, 1, 1, false, true, 0, 0, {}, {}},
      {"anamorphic PAL, top field first",
       R"({"index":0,"codec_type":"video","width":720,"height":576,"sample_aspect_ratio":"64:45",)"
       R"("field_order":"tt"})",
       720, 576, 64, 45, true, false, 0, 0, {}, {}},
      {"tall pixels make a portrait", R"({"index":0,"codec_type":"video","width":720,"height":576,)"
                                      R"("sample_aspect_ratio":"1:2"})",
       720, 576, 1, 2, false, true, 0, 0, {}, {}},
      {"bottom field first", R"({"index":0,"codec_type":"video","width":8,"height":8,"field_order":"bb"})", 8, 8, 1,
       1, true, false, 0, 0, {}, {}},
      {"unknown order, unknown pixel shape",
       R"({"index":0,"codec_type":"video","width":8,"height":8,"field_order":"unknown","sample_aspect_ratio":"0:1"})",
       8, 8, 1, 1, false, false, 0, 0, {}, {}},
      {"subtitle track", video_1080 + "," + aac + R"(,{"index":2,"codec_type":"subtitle"})", 1920, 1080, 1, 1,
       false, false, 44100, 2, 0, 1},
      {"data track, no audio", video_1080 + R"(,{"index":1,"codec_type":"data"})", 1920, 1080, 1, 1, false, false,
       0, 0, 0, {}},
      {"default audio second, cover picture first",
       R"({"index":0,"codec_type":"video","width":600,"height":600,"disposition":{"attached_pic":1}},)"
       R"({"index":1,"codec_type":"audio","sample_rate":"8000","channels":1,"disposition":{"default":0}},)"
       R"({"index":2,"codec_type":"video","width":640,"height":360},)"
       R"({"index":3,"codec_type":"audio","sample_rate":"48000","channels":6,"disposition":{"default":1}})",
       640, 360, 1, 1, false, false, 48000, 6, 2, 3},
      {"odd values keep their defaults",
       R"({"index":"0","codec_type":"video","width":"1920","height":-4,"sample_aspect_ratio":"x:y",)"
       R"("field_order":7,"side_data_list":[{"rotation":"90"}]},{"codec_type":"audio","sample_rate":44100},)"
       R"({"codec_type":"subtitle"},7,"x")",
       0, 0, 1, 1, false, false, 0, 0, {}, {}},
      {"no streams", "", 0, 0, 1, 1, false, false, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SourceShapeFromProbe(R"({"streams":[)" + c.streams + R"(],"format":{"duration":"2.0"}})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->width, c.width);
    EXPECT_EQ(s->height, c.height);
    EXPECT_EQ(s->sar_num, c.sar_num);
    EXPECT_EQ(s->sar_den, c.sar_den);
    EXPECT_EQ(s->interlaced, c.interlaced);
    EXPECT_EQ(s->Portrait(), c.portrait);
    EXPECT_EQ(s->audio_sample_rate, c.rate);
    EXPECT_EQ(s->audio_channels, c.channels);
    EXPECT_EQ(s->map_video, c.map_video);
    EXPECT_EQ(s->map_audio, c.map_audio);
  }
  // A missing or wrongly typed stream list still gives a shape, but a top level that is not an
  // object, or text that is not JSON, is an error.
  EXPECT_TRUE(SourceShapeFromProbe("{}"));
  EXPECT_TRUE(SourceShapeFromProbe(R"({"streams":{}})"));
  EXPECT_FALSE(SourceShapeFromProbe("[]"));
  EXPECT_FALSE(SourceShapeFromProbe("not json"));
}

// ---- the command variants, pinned like the ordinary texts ----

TEST(SourceShapeCommands, HlsBlockVariants) {
  // Each shape here departs from the default in one respect, so a failing row points at the
  // variant that broke.
  SourceShape interlaced;
  interlaced.interlaced = true;
  SourceShape subtitles;
  subtitles.map_video = 0;
  subtitles.map_audio = 2;
  // With no audio index set, only the video gets a -map option.
  SourceShape video_and_data;
  video_and_data.map_video = 1;
  // The channel count matters only once the rate is low: "normal" is mono at 44100 Hz and must add
  // no audio options, while the other two get the floor.
  SourceShape mono8k, stereo22k, normal;
  mono8k.audio_sample_rate = 8000;
  mono8k.audio_channels = 1;
  stereo22k.audio_sample_rate = 22050;
  stereo22k.audio_channels = 2;
  normal.audio_sample_rate = 44100;
  normal.audio_channels = 1;
  // The whole command for one 360p block, compared byte for byte, doubled spaces included.
  // Arguments bring their own separators: before_vf ends with a space, filters ends with a comma
  // and audio begins with a space.
  auto block = [](std::string_view before_vf, std::string_view filters, int w, int h, std::string_view audio) {
    return fmt::format(
        "ffmpeg  {} -i '/in/v.mp4' -hls_flags temp_file {}-vf {}scale=w={}:h={}:force_original_aspect_ratio=decrease,"
        R"(pad='iw+mod(iw\,2)':'ih+mod(ih\,2)' -r 30 -preset veryfast -crf 23 -pix_fmt yuv420p -tune film )"
        "-movflags +faststart -max_muxing_queue_size 9999 -c:a mp3{} -c:v libx264 -maxrate 856k -bufsize 1200k  "
        "-f hls -start_number 0 -hls_time 10 -hls_list_size 0 -hls_playlist_type event "
        "-force_key_frames 'expr:gte(t,n_forced*10)' -hls_segment_filename '/o'/360p/%06d.ts -hls_base_url 360p/ "
        "'/o'/360p_record.m3u8",
        kIn, before_vf, filters, w, h, audio);
  };
  // A square picture keeps the landscape box; only a picture taller than wide turns it to 360x640.
  // The audio floor raises the rate to 44100 Hz and sets 64k for one channel or 128k for two.
  const std::pair<SourceShape, std::string> cases[] = {
      {SourceShape{}, block("", "", 640, 360, "")},
      {normal, block("", "", 640, 360, "")},
      {Shape(1920, 1080), block("", "", 640, 360, "")},
      {Shape(1080, 1080), block("", "", 640, 360, "")},
      {Shape(1080, 1920), block("", "", 360, 640, "")},
      {interlaced, block("", "bwdif=mode=send_frame:deint=interlaced,", 640, 360, "")},
      {subtitles, block("-map 0:0 -map 0:2 ", "", 640, 360, "")},
      {video_and_data, block("-map 0:1 ", "", 640, 360, "")},
      {mono8k, block("", "", 640, 360, " -ar 44100 -b:a 64k")},
      {stereo22k, block("", "", 640, 360, " -ar 44100 -b:a 128k")},
  };
  for (const auto& [shape, want] : cases) EXPECT_EQ(ConvertToHlsCommand("", "/in/v.mp4", "/o", {k360}, 0, shape), want);

  // Every block of a run gets the source's variants.
  SourceShape all = Shape(1080, 1920);
  // Combines the variants to show that they do not displace one another: maps first, then the
  // deinterlacer ahead of the scale, then the audio floor.
  all.interlaced = true;
  all.map_video = 0;
  all.map_audio = 1;
  all.audio_sample_rate = 8000;
  all.audio_channels = 1;
  const std::string run = ConvertToHlsCommand("", "/in/v.mp4", "/o", {k360, k480}, 0, all);
  // The searched text runs from the maps through to the box, so it pins the order as well as the
  // presence. Deinterlacing has to come before scaling, because scaling blends neighbouring rows
  // and the two fields could no longer be told apart.
  for (const char* box : {"w=360:h=640:", "w=480:h=854:"})
    EXPECT_NE(run.find(std::string("-map 0:0 -map 0:1 -vf bwdif=mode=send_frame:deint=interlaced,scale=") + box),
              std::string::npos)
        << box;
  // Counts occurrences, one expected for each of the two renditions. The increment moves past the
  // start of the last match, without which find would return the same position forever.
  size_t floors = 0;
  for (size_t pos = 0; (pos = run.find("-c:a mp3 -ar 44100 -b:a 64k -c:v", pos)) != std::string::npos; ++pos) ++floors;
  EXPECT_EQ(floors, 2u);
}

TEST(SourceShapeCommands, PreviewAndThumbnailVariants) {
  SourceShape interlaced;
  interlaced.interlaced = true;
  SourceShape anamorphic;
  // 64:45 is the pixel ratio of 16:9 PAL: 720 x 64 / 45 = 1024, and 1024 to 576 is 16:9.
  anamorphic.sar_num = 64;
  anamorphic.sar_den = 45;
  SourceShape both = anamorphic;
  both.interlaced = true;
  // Portrait pictures, a stream map and the audio floor leave pictures alone.
  SourceShape other = Shape(1080, 1920);
  other.map_video = 0;
  other.audio_sample_rate = 8000;
  // The 4500ms passed below appears as 00:00:04, so the fraction is dropped. The one placeholder
  // takes both filters, ahead of the fit into the box.
  const std::string preview = "ffmpeg -ss 00:00:04 " + kIn + " -i '/r/v.mp4' -vf {}" + kFit360 +
                              " -frames:v 1 -q:v 2 '/g/original.jpg' ";
  // Two placeholders, because the filters sit on either side of fps. The deinterlacer works from
  // neighbouring frames, so it must run before fps=1/2 thins them to one in two seconds; the pixel
  // correction can follow, on the few frames that remain.
  const std::string thumbs = "ffmpeg -y " + kIn +
                             " -i '/r/v.mp4' -vf '{}fps=1/2,{}scale=160:90:force_original_aspect_ratio=decrease,"
                             "pad=160:90:(ow-iw)/2:(oh-ih)/2' '/g/t'/thumb-%04d.jpg";
  struct Case {
    SourceShape shape;
    std::string preview_filters, deinterlace, display_shape;
  };
  // The pixel correction divides the height by the ratio: 720x576 at 64:45 becomes 720x405, which
  // is 16:9, and setsar=1 then marks the pixels as square so that later steps do not correct them
  // again.
  const Case cases[] = {
      {SourceShape{}, "", "", ""},
      {other, "", "", ""},
      {interlaced, "bwdif=mode=send_frame:deint=interlaced,", "bwdif=mode=send_frame:deint=interlaced,", ""},
      {anamorphic, "scale=iw:ih/sar,setsar=1,", "", "scale=iw:ih/sar,setsar=1,"},
      {both, "bwdif=mode=send_frame:deint=interlaced,scale=iw:ih/sar,setsar=1,",
       "bwdif=mode=send_frame:deint=interlaced,", "scale=iw:ih/sar,setsar=1,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreatePreviewCommand("/r/v.mp4", "/g/original.jpg", 4500ms, c.shape),
              fmt::format(fmt::runtime(preview), c.preview_filters));
    EXPECT_EQ(CreateThumbnailsCommand("/r/v.mp4", "/g/t", 2, 160, 90, c.shape),
              fmt::format(fmt::runtime(thumbs), c.deinterlace, c.display_shape));
  }
}

// A portrait rendition's size is the source fitted into the turned box as
// the scale filter rounds, padded to even sides; landscape keeps the
// profile's.
TEST(SourceShapeCommands, MasterPlaylistGivesPortraitRenditionsTheirSize) {
  // The wanted sizes in each case follow the order of this list.
  const std::vector<Resolution> all = {k360, k480, k720, k1080};
  struct Case {
    SourceShape shape;
    std::vector<std::string> want;
  };
  // Small sources are scaled up too: 360x640 still fills 1080x1920. For 1080x1440 in the 360x640
  // box the width decides, a factor of 1/3, giving 360x480. For 1080x1920 in 480x854 the height
  // comes to 853.3, rounds to 853 and is padded to 854. An unknown size (0x0) counts as landscape.
  const Case cases[] = {
      {SourceShape{}, {"640x360", "854x480", "1280x720", "1920x1080"}},
      {Shape(1440, 1080), {"640x360", "854x480", "1280x720", "1920x1080"}},  // 4:3 landscape: the profile's
      {Shape(1080, 1920), {"360x640", "480x854", "720x1280", "1080x1920"}},
      {Shape(360, 640), {"360x640", "480x854", "720x1280", "1080x1920"}},
      {Shape(1080, 1440), {"360x480", "480x640", "720x960", "1080x1440"}},
      {Shape(607, 1080), {"360x640", "480x854", "720x1280", "1080x1920"}},  // 359.7 rounds to 360; 853.9 to 854
      {Shape(100, 1000), {"64x640", "86x854", "128x1280", "192x1920"}},    // 85.4 → 85 → padded to 86
  };
  for (const auto& c : cases) {
    // Only RESOLUTION depends on the shape; BANDWIDTH and NAME stay the profile's, and the entries
    // keep the order of the profiles.
    std::string want = "#EXTM3U\n#EXT-X-VERSION:3\n";
    for (size_t i = 0; i < all.size(); ++i)
      want += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION={},NAME={}\n{}_record.m3u8\n\n",
                          all[i].Bandwidth(), c.want[i], all[i].Name(), all[i].Name());
    EXPECT_EQ(MasterPlaylistText(all, c.shape), want) << c.shape.width << "x" << c.shape.height;
  }
}

// ---- the real tools on generated sources ----

void Ffmpeg(const std::string& args) {
  // The limit of ASSERT in a helper: it records the failure and returns from the helper only, so
  // the calling test goes on to its next line.
  CommandResult r = RunCommand(Context::Background(), "ffmpeg -y -v error " + args);
  ASSERT_FALSE(r.err) << args << ": " << r.err.message() << "\n" << r.error_tail;
}

// The values of the first selected stream (csv, no keys), e.g.
// Probe(p, "v:0", "stream=width,height") → "640,360". (MPEG-TS lists its
// streams once more under their program.)
std::string Probe(const std::string& path, const std::string& streams, const std::string& entries) {
  CommandResult r = RunCommand(Context::Background(), "ffprobe -v error -select_streams " + streams +
                                                          " -show_entries " + entries + " -of csv=p=0 " +
                                                          ShellQuote(path));
  // Without a line break find gives npos and the whole output is kept. The loop below strips
  // trailing commas, which the csv writer can leave after the last value, so that callers can
  // compare the exact text.
  std::string out = r.output.substr(0, r.output.find('\n'));
  while (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

// Uses EXPECT because ASSERT needs a void function. A failed probe marks the test as failed and
// hands back a default shape, so the caller never dereferences an error.
SourceShape ProbedShape(const std::string& path) {
  auto shape = ProbeSourceShape(Context::Background(), path);
  EXPECT_TRUE(shape) << path << ": " << shape.error().message();
  return shape.value_or(SourceShape{});
}

// Frames are packed with no gap between rows or frames, which the index arithmetic in At relies
// on.
struct Gray {
  int width = 0, height = 0;
  std::string pixels;  // width × height bytes per frame, frames one after another
  // The cast matters where char is signed: luma 235 would otherwise read as -21. There is no
  // bounds check, so callers keep frame, x and y inside the decoded picture.
  int At(int frame, int x, int y) const {
    return static_cast<unsigned char>(pixels[static_cast<size_t>(frame) * width * height + y * width + x]);
  }
  // Integer division leaves out an incomplete last frame. A zero side gives 0 frames instead of a
  // division by zero, and loops over the frames then do nothing.
  int Frames() const { return width && height ? static_cast<int>(pixels.size() / (width * height)) : 0; }
};

// The first frames of a picture or video as 8-bit luma.
Gray DecodeGray(const std::string& path, int frames) {
  Gray g;
  const std::string size = Probe(path, "v:0", "stream=width,height");
  // atoi stops at the comma, so "640,360" gives the width here, and the part after the comma gives
  // the height on the next line.
  g.width = std::atoi(size.c_str());
  g.height = std::atoi(size.substr(size.find(',') + 1).c_str());
  // Raw gray output is one byte per pixel on standard output, which the command result captures. A
  // source with fewer frames than asked for simply gives fewer, hence Frames() instead of the
  // requested count.
  CommandResult r = RunCommand(Context::Background(), "ffmpeg -v error -i " + ShellQuote(path) + " -frames:v " +
                                                          std::to_string(frames) + " -f rawvideo -pix_fmt gray -");
  EXPECT_FALSE(r.err) << path;
  g.pixels = r.output;
  return g;
}

// How combed the frames look: the mean luma step between neighbouring rows
// (two fields of different moments woven together alternate row by row).
double Combing(const Gray& g) {
  // Rows alternating between 16 and 235 would score 219 and a flat picture 0, so the limit of 10
  // in the test lies far from a woven frame. Every fourth column is sampled, and the last row is
  // left out as it has no row below it.
  double sum = 0;
  long n = 0;
  for (int f = 0; f < g.Frames(); ++f)
    for (int y = 0; y + 1 < g.height; ++y)
      for (int x = 0; x < g.width; x += 4, ++n) sum += std::abs(g.At(f, x, y) - g.At(f, x, y + 1));
  // With nothing to sample the result is -1, which no real mean can reach.
  return n ? sum / n : -1;
}

// How far the frames are from black or white: the two fields are one and
// the other, so a picture that mixes them (woven, then scaled) is grey.
double Greyness(const Gray& g) {
  // Each pixel scores 127 minus its distance from 127: luma 16 scores 16 and 235 scores 19, while
  // an even mix of the two, about 125, scores 125. The limit of 30 in the test therefore passes
  // either field alone and fails a blend.
  double sum = 0;
  long n = 0;
  for (int f = 0; f < g.Frames(); ++f)
    for (int y = 0; y < g.height; y += 2)
      for (int x = 0; x < g.width; x += 4, ++n) sum += 127 - std::abs(g.At(f, x, y) - 127);
  return n ? sum / n : -1;
}

// Each test gets a new fixture, and with it a new directory. Within one test out_ is shared by the
// cases of a loop, which is why those loops remove it before building again.
class SourceKindsTest : public ::testing::Test {
 protected:
  // Builds the renditions of `source` in one run, as the pipeline does.
  void BuildRenditions(const std::string& source, const std::vector<Resolution>& profiles,
                       const SourceShape& shape) {
    // Uploads go to the fake repository and get a single attempt, while the encode itself runs the
    // real ffmpeg and leaves its files in out_ for the tests to inspect.
    HlsEnv env;
    env.repo = &repo_;
    env.records_s3_id = "records";
    env.save_attempts = 1;
    env.logger = NopLogger();
    TaskPaths p;
    p.record_local_path = source;
    p.generation_local_dir_path = out_;
    p.s3_dir_path = "rec/ab";
    // The call returns an error value, so false means success.
    ASSERT_FALSE(ConvertVideoFileToHls(Context::Background(), env, out_, source, profiles, p, shape));
  }
  void Run(const std::string& command) {
    // The time limit turns a hung encoder into a test failure.
    CommandResult r = RunEncoder(Context::Background().WithTimeout(120s), command, {});
    ASSERT_FALSE(r.err) << command << ": " << r.err.message() << "\n" << r.error_tail;
  }
  std::string Src(const std::string& name) const { return dir_.path() + "/" + name; }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are initialised in
  // declaration order.
  std::string out_ = dir_.path() + "/hls";
  testing::FakeS3Repository repo_;
};

// Sources castrel already serves probe to a shape whose commands are the
// ordinary ones, byte for byte.
TEST_F(SourceKindsTest, OrdinarySourcesKeepEveryCommand) {
  struct Case {
    const char* name;
    std::string make;  // ffmpeg arguments writing the source
  };
  // The generated inputs have no end of their own; -t 1 after them limits the output to one
  // second. Each case adds its codecs behind this text.
  const std::string pattern = "-f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine=sample_rate=48000 -t 1 ";
  const Case cases[] = {
      {"clip.mp4", pattern + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"},
      {"clip.mkv", pattern + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a libopus"},
      {"square.mov", "-f lavfi -i testsrc2=size=240x240:rate=25 -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"},
      {"mono44.mp4", "-f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine=sample_rate=44100 -t 1 "
                     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"},
      {"mpeg2.ts", pattern + "-c:v mpeg2video -c:a mp2"},
  };
  const std::vector<Resolution> all = {k360, k480, k720, k1080};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Src(c.name);
    Ffmpeg(c.make + " " + ShellQuote(src));
    const SourceShape shape = ProbedShape(src);
    // Compares the call given the probed shape with the call that leaves it out. Probing an
    // ordinary source must therefore add no map, filter, turned box or audio option; a shape that
    // came out slightly off would show up here as changed text.
    EXPECT_EQ(ConvertToHlsCommand("/k", src, "/o", all, 2, shape), ConvertToHlsCommand("/k", src, "/o", all, 2));
    EXPECT_EQ(CreatePreviewCommand(src, "/p.jpg", 1s, shape), CreatePreviewCommand(src, "/p.jpg", 1s));
    EXPECT_EQ(CreateThumbnailsCommand(src, "/t", 2, 160, 90, shape), CreateThumbnailsCommand(src, "/t", 2, 160, 90));
    EXPECT_EQ(MasterPlaylistText(all, shape), MasterPlaylistText(all));
  }
  // Turned by its display matrix into landscape: still an ordinary source.
  Ffmpeg("-f lavfi -i testsrc2=size=180x320:rate=30 -t 1 -c:v libx264 -preset ultrafast " + ShellQuote(Src("p.mp4")));
  // Stream copy leaves the coded 180x320 picture as it is and changes only the rotation, so the
  // landscape result depends on the probe applying the turn.
  Ffmpeg("-i " + ShellQuote(Src("p.mp4")) + " -c copy -metadata:s:v:0 rotate=90 " + ShellQuote(Src("turned.mp4")));
  EXPECT_EQ(MasterPlaylistText(all, ProbedShape(Src("turned.mp4"))), MasterPlaylistText(all));
  EXPECT_EQ(ConvertToHlsCommand("", Src("turned.mp4"), "/o", all, 0, ProbedShape(Src("turned.mp4"))),
            ConvertToHlsCommand("", Src("turned.mp4"), "/o", all, 0));
}

// A phone's portrait video, coded portrait or coded landscape with a
// quarter-turn display matrix: every rendition keeps the profile's shorter
// side, and the master playlist says so.
TEST_F(SourceKindsTest, PortraitRenditionsKeepTheProfilesShorterSide) {
  Ffmpeg("-f lavfi -i testsrc2=size=1080x1920:rate=30 -f lavfi -i sine -t 1 -c:v libx264 -preset ultrafast "
         "-pix_fmt yuv420p -c:a aac " + ShellQuote(Src("coded.mp4")));
  Ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=30 -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
         ShellQuote(Src("landscape.mp4")));
  // The frames stay coded as 640x360. ffmpeg turns them before the filters run, so the scale sees
  // a 360x640 picture and needs the turned box just as the coded portrait does.
  Ffmpeg("-i " + ShellQuote(Src("landscape.mp4")) + " -c copy -metadata:s:v:0 rotate=90 " +
         ShellQuote(Src("rotated.mp4")));
  const std::vector<Resolution> all = {k360, k480, k720, k1080};
  const std::vector<std::string> want = {"360x640", "480x854", "720x1280", "1080x1920"};
  for (const char* name : {"coded.mp4", "rotated.mp4"}) {
    SCOPED_TRACE(name);
    // Clears the first source's output, so its segments and playlist cannot satisfy the checks for
    // the second.
    std::filesystem::remove_all(out_);
    const SourceShape shape = ProbedShape(Src(name));
    BuildRenditions(Src(name), all, shape);
    ASSERT_FALSE(CreateMasterPlaylist(out_, all, shape));
    const std::string playlist = testing::ReadFile(out_ + "/master_playlist.m3u8");
    for (size_t i = 0; i < all.size(); ++i) {
      // The clip lasts one second and segments are ten, so the first segment holds the whole
      // rendition.
      const std::string segment = out_ + "/" + all[i].Name() + "/000000.ts";
      std::string size = Probe(segment, "v:0", "stream=width,height");
      std::replace(size.begin(), size.end(), ',', 'x');
      EXPECT_EQ(size, want[i]) << all[i].Name();
      // Searching for the size together with the name ties each size to its own rendition; the
      // size alone could match another entry.
      EXPECT_NE(playlist.find("RESOLUTION=" + want[i] + ",NAME=" + all[i].Name() + "\n"), std::string::npos)
          << playlist;
    }
  }
}

// Camcorder footage with frames coded as fields: the renditions, the
// preview and the thumbnails show one moment per picture, not two woven
// together. The fields alternate black and white, so a woven picture is
// striped (or, scaled down, grey).
TEST_F(SourceKindsTest, InterlacedFramesAreDeinterlaced) {
  const std::string src = Src("interlaced.mp4");
  // Frames run black, white, white, black. Weaving them in pairs gives a frame with black top and
  // white bottom rows, then one with the two swapped. Every frame is striped, and every row
  // changes from one frame to the next; with a plain black and white alternation the stripes would
  // stand still and look like a static picture to a deinterlacer.
  Ffmpeg("-f lavfi -i \"color=c=black:s=320x180:r=50,format=yuv420p,"
         "geq=lum='if(between(mod(N\\,4)\\,1\\,2)\\,235\\,16)':cb=128:cr=128\" -t 1 "
         "-vf tinterlace=interleave_top,fieldorder=tff -c:v libx264 -preset ultrafast -flags +ildct+ilme "
         "-x264opts tff=1 -pix_fmt yuv420p " + ShellQuote(src));
  // Checks the premise: if the file were not marked as top field first, the source would count as
  // progressive and the rest would test nothing.
  ASSERT_EQ(Probe(src, "v:0", "stream=field_order"), "tt");
  const SourceShape shape = ProbedShape(src);
  ASSERT_TRUE(shape.interlaced);

  BuildRenditions(src, {k360}, shape);
  // The box is larger than the 320x180 source, so woven rows would survive the scaling as stripes,
  // which Combing can see.
  EXPECT_LT(Combing(DecodeGray(out_ + "/360p/000000.ts", 8)), 10);
  Run(CreatePreviewCommand(src, Src("preview.jpg"), 0s, shape));
  EXPECT_LT(Combing(DecodeGray(Src("preview.jpg"), 1)), 10);
  std::filesystem::create_directories(Src("thumbs"));
  Run(CreateThumbnailsCommand(src, Src("thumbs"), 1, 160, 90, shape));
  // Here the height is halved from 180 to 90, which would blend woven rows into an even grey with
  // no stripes left. Combing would miss that, so the thumbnail is measured by Greyness.
  EXPECT_LT(Greyness(DecodeGray(Src("thumbs/thumb-0001.jpg"), 1)), 30);
}

// A 16:9 PAL DVD picture (720×576, pixels 64:45): the preview and the
// thumbnails show it 16:9, not 5:4 in its stored pixels.
TEST_F(SourceKindsTest, NonSquarePixelsArePicturedInTheirDisplayShape) {
  const std::string src = Src("dvd.mp4");
  // setsar only labels the pixels; the stored picture remains 720x576, which the filters must
  // correct.
  Ffmpeg("-f lavfi -i color=c=white:s=720x576:r=25 -t 1 -vf setsar=64/45 -c:v libx264 -preset ultrafast "
         "-pix_fmt yuv420p " + ShellQuote(src));
  const SourceShape shape = ProbedShape(src);
  ASSERT_FALSE(shape.SquarePixels());
  Run(CreatePreviewCommand(src, Src("preview.jpg"), 0s, shape));
  // Corrected to 720x405, the picture fills the 640x360 box exactly. In its stored 5:4 shape it
  // would come out as 450x360.
  EXPECT_EQ(Probe(Src("preview.jpg"), "v:0", "stream=width,height"), "640,360");
  std::filesystem::create_directories(Src("thumbs"));
  Run(CreateThumbnailsCommand(src, Src("thumbs"), 1, 160, 90, shape));
  // In its stored shape the picture would be about 112 columns wide in the 160x90 thumbnail, with
  // some 24 columns of padding on each side, so columns 1 and 158 would be dark. The size is
  // asserted before the pixels are read because At does not check its range.
  const Gray thumb = DecodeGray(Src("thumbs/thumb-0001.jpg"), 1);
  ASSERT_EQ(thumb.width, 160);
  ASSERT_EQ(thumb.height, 90);
  // Filled edge to edge: no pad bars beside a picture too narrow.
  for (int x : {1, 80, 158}) EXPECT_GT(thumb.At(0, x, 45), 200) << "column " << x;
}

// A Matroska with an SRT track and an MP4 with mov_text: the renditions
// take the video and the sound only, and nothing else is written.
TEST_F(SourceKindsTest, SubtitleTracksLeaveNoStrayFiles) {
  dir_.Write("subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n");
  // The three inputs are mapped explicitly so that the subtitle track is sure to be in the source
  // next to the picture and the sound.
  const std::string av =
      "-f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine -i " + ShellQuote(Src("subs.srt")) +
      " -t 1 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac ";
  Ffmpeg(av + "-c:s srt " + ShellQuote(Src("subs.mkv")));
  Ffmpeg(av + "-c:s mov_text " + ShellQuote(Src("subs.mp4")));
  for (const char* name : {"subs.mkv", "subs.mp4"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(out_);
    // Checks the premise that the source really carries subtitles; otherwise a clean output
    // directory would prove nothing.
    ASSERT_EQ(Probe(Src(name), "s", "stream=codec_type"), "subtitle");
    BuildRenditions(Src(name), {MakeProfile("360p", 160, 90), MakeProfile("480p", 192, 108)}, ProbedShape(Src(name)));
    std::vector<std::string> files;
    // Drops the directory and its slash, leaving paths relative to out_; sorting then makes the
    // comparison independent of the listing order.
    for (const auto& f : testing::FilesBelow(out_)) files.push_back(f.substr(out_.size() + 1));
    std::sort(files.begin(), files.end());
    // The full list is compared, so any extra file fails the test, such as a subtitle segment or
    // playlist or a leftover temporary file.
    EXPECT_EQ(files, (std::vector<std::string>{"360p/000000.ts", "360p_record.m3u8", "480p/000000.ts",
                                               "480p_record.m3u8"}));
    // Explicit -map options switch off ffmpeg's own stream selection, so mapping the video alone
    // would silently lose the sound.
    EXPECT_EQ(Probe(out_ + "/360p/000000.ts", "a", "stream=codec_name"), "mp3");
  }
}

// Speech recorded at telephone rates comes out at a rate and bitrate a
// listener expects; a source at 44.1 kHz keeps the encoder's own choice.
TEST_F(SourceKindsTest, LowRateAudioGetsARateAndBitrateFloor) {
  struct Case {
    const char* name;
    int rate, channels;
    std::string want;  // sample_rate,bit_rate of the rendition's sound
  };
  // The last row adds no audio options, as the "normal" shape in HlsBlockVariants shows; its 64000
  // is the encoder's own default for mono.
  const Case cases[] = {
      {"8 kHz mono", 8000, 1, "44100,64000"},
      {"22.05 kHz stereo", 22050, 2, "44100,128000"},
      {"44.1 kHz mono", 44100, 1, "44100,64000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out_);
    const std::string src = Src(std::to_string(c.rate) + ".mp4");
    // The sine source is mono, so -ac is what makes the second case stereo.
    Ffmpeg(fmt::format("-f lavfi -i testsrc2=size=160x90:rate=30 -f lavfi -i sine=sample_rate={} -t 1 -ac {} "
                       "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac {}",
                       c.rate, c.channels, ShellQuote(src)));
    const SourceShape shape = ProbedShape(src);
    // Confirms that the low rate was read from the source, so that the floor below is applied
    // because of the probe.
    EXPECT_EQ(shape.audio_sample_rate, c.rate);
    BuildRenditions(src, {MakeProfile("360p", 160, 90)}, shape);
    EXPECT_EQ(Probe(out_ + "/360p/000000.ts", "a:0", "stream=sample_rate,bit_rate"), c.want);
  }
}

}  // namespace
}  // namespace castrel
