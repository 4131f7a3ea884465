// Command texts, probe-output decoding, working paths: pure logic, pinned by
// golden strings and tables.
#include <gtest/gtest.h>

#include <chrono>

#include "media/ffmpeg.h"
#include "media/paths.h"
#include "base/process.h"
#include "test_support/profiles.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;


// The last three arguments are the bandwidth in bits per second, which ends up in the master
// playlist, then the -maxrate and -bufsize texts of the encoder command.
const Resolution k360 = testing::MakeProfile("360p", 640, 360, 800000, "856k", "1200k");
const Resolution k480 = testing::MakeProfile("480p", 854, 480, 1400000, "1498k", "2100k");

// One output block of the HLS command. The {enc} slot has a blank on both sides, so filling it
// with an empty text leaves two blanks, and the golden strings must keep both because the
// comparison is exact.
constexpr const char* kBlock360 =
    R"(-vf scale=w=640:h=360:force_original_aspect_ratio=decrease,pad='iw+mod(iw\,2)':'ih+mod(ih\,2)' -r 30 )"
    R"(-preset veryfast -crf 23 -pix_fmt yuv420p -tune film -movflags +faststart -max_muxing_queue_size 9999 )"
    R"(-c:a mp3 -c:v libx264 -maxrate 856k -bufsize 1200k {enc} -f hls -start_number 0 -hls_time 10 )"
    R"(-hls_list_size 0 -hls_playlist_type event -force_key_frames 'expr:gte(t,n_forced*10)' )"
    R"(-hls_segment_filename '/out/hls'/360p/%06d.ts -hls_base_url 360p/ '/out/hls'/360p_record.m3u8)";
// Differs from the 360p block only in the picture size, the two rates and the profile name, which
// appears in the segment directory, the base URL and the playlist name.
constexpr const char* kBlock480 =
    R"(-vf scale=w=854:h=480:force_original_aspect_ratio=decrease,pad='iw+mod(iw\,2)':'ih+mod(ih\,2)' -r 30 )"
    R"(-preset veryfast -crf 23 -pix_fmt yuv420p -tune film -movflags +faststart -max_muxing_queue_size 9999 )"
    R"(-c:a mp3 -c:v libx264 -maxrate 1498k -bufsize 2100k {enc} -f hls -start_number 0 -hls_time 10 )"
    R"(-hls_list_size 0 -hls_playlist_type event -force_key_frames 'expr:gte(t,n_forced*10)' )"
    R"(-hls_segment_filename '/out/hls'/480p/%06d.ts -hls_base_url 480p/ '/out/hls'/480p_record.m3u8)";

// In front of every outside media input: local files, self-contained containers.
const std::string kIn =
    "-protocol_whitelist file -format_whitelist "
    "mov,matroska,mp3,aac,wav,ogg,flac,aiff,mpegts,avi,flv,asf,mpeg,dv,gif,mxf,h264,hevc,amr,ac3,caf";

// Fills the {enc} slot of a block; 5 is the length of that marker. The search restarts from the
// beginning after each replacement, so a replacement that itself held the marker would never let
// the loop end.
std::string With(std::string text, std::string_view enc) {
  for (size_t pos; (pos = text.find("{enc}")) != std::string::npos;) text.replace(pos, 5, enc);
  return text;
}

// Compares whole command texts, so a changed option, order or blank fails here.
TEST(HlsCommand, GoldenTexts) {
  struct Case {
    std::string key_info;
    int threads;
    std::vector<Resolution> profiles;
    std::string want;
  };
  // With zero threads the -threads option is left out but the blank around it stays, hence the two
  // blanks after ffmpeg. A positive count fills the gap, as in prefix4.
  const std::string prefix0 = "ffmpeg  " + kIn + " -i '/in/video.mp4' -hls_flags temp_file ";
  const std::string prefix4 = "ffmpeg -threads 4 " + kIn + " -i '/in/video.mp4' -hls_flags temp_file ";
  const std::string enc = "-hls_key_info_file '/keys/enc.keyinfo'";
  // Covers the key file and the thread count apart and together, with one and two profiles. With
  // two profiles the input is named once, the blocks follow in the order given, joined by one
  // blank, and each block carries the key option itself.
  const Case cases[] = {
      {"", 0, {k360}, prefix0 + With(kBlock360, "")},
      {"", 4, {k360}, prefix4 + With(kBlock360, "")},
      {"/keys/enc.keyinfo", 0, {k360}, prefix0 + With(kBlock360, enc)},
      {"", 0, {k360, k480}, prefix0 + With(kBlock360, "") + " " + With(kBlock480, "")},
      {"/keys/enc.keyinfo", 2, {k360, k480},
       "ffmpeg -threads 2 " + kIn + " -i '/in/video.mp4' -hls_flags temp_file " + With(kBlock360, enc) + " " +
           With(kBlock480, enc)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConvertToHlsCommand(c.key_info, "/in/video.mp4", "/out/hls", c.profiles, c.threads), c.want);
}

TEST(HlsCommand, WithoutKeyInfoTheOptionLeavesTwoBlanksInEveryBlock) {
  const std::string cmd = ConvertToHlsCommand("", "/in/v.mp4", "/o", {k360, k480}, 0);
  EXPECT_EQ(cmd.find("-hls_key_info_file"), std::string::npos);
  EXPECT_TRUE(cmd.starts_with("ffmpeg  " + kIn + " -i "));
  // The rates tell the blocks apart: 1200k occurs only in the 360p block and 2100k only in the
  // 480p one. One match for each gives 2. Moving pos on by one after a match keeps find from
  // returning the same place forever.
  size_t count = 0;
  for (size_t pos = 0; (pos = cmd.find("-bufsize 1200k  -f hls", pos)) != std::string::npos; ++pos) ++count;
  for (size_t pos = 0; (pos = cmd.find("-bufsize 2100k  -f hls", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 2u);
  // The blank between blocks is a separator, so none may follow the last one.
  EXPECT_FALSE(cmd.ends_with(" "));
}

TEST(OtherCommands, GoldenTexts) {
  // The preview time 3725600 ms is 1 h, 2 min and 5.6 s, and the fraction is dropped to give
  // 01:02:05. For the audio film, the looped picture never ends by itself: a known duration limits
  // it with -t, and an unknown one (nullopt) puts -shortest before the output instead. That
  // duration may pass a day, so 25 h 1 min 1 s stays 25:01:01. An option left out still leaves its
  // blanks, and the preview commands end in one.
  const std::pair<std::string, std::string> cases[] = {
      {CreatePreviewCommand("/r/video.mp4", "/g/preview.jpg", 3725600ms),
       "ffmpeg -ss 01:02:05 " + kIn +
           R"( -i '/r/video.mp4' -vf scale=w=640:h=360:force_original_aspect_ratio=decrease,)"
           R"(pad='iw+mod(iw\,2)':'ih+mod(ih\,2)' -frames:v 1 -q:v 2 '/g/preview.jpg' )"},
      // The retry of a grab that gave no picture: the seek after the input.
      {CreateAccuratePreviewCommand("/r/video.mp4", "/g/preview.jpg", 3725600ms),
       "ffmpeg " + kIn +
           R"( -i '/r/video.mp4' -ss 01:02:05 -vf scale=w=640:h=360:force_original_aspect_ratio=decrease,)"
           R"(pad='iw+mod(iw\,2)':'ih+mod(ih\,2)' -frames:v 1 -q:v 2 '/g/preview.jpg' )"},
      {PacketTimesCommand("/r/x/video.webm"),
       "ffprobe -v error " + kIn + " -show_entries packet=pts_time,duration_time -of csv=p=0 '/r/x/video.webm'"},
      {CreateThumbnailsCommand("/r/video.mp4", "/g/thumbs", 10, 160, 90),
       "ffmpeg -y " + kIn + " -i '/r/video.mp4' -vf 'fps=1/10,scale=160:90:force_original_aspect_ratio=decrease,"
       "pad=160:90:(ow-iw)/2:(oh-ih)/2' '/g/thumbs'/thumb-%04d.jpg"},
      {CreateSpritesCommand("/g/thumbs", "/g/sprites", 160, 90),
       "montage '/g/thumbs'/thumb-*.jpg -tile 5x4 -geometry 160x90 '/g/sprites'/sprite-%d.jpg"},
      {ExtractAudio("/r/video.mp4", "/g", 0),
       "ffmpeg  " + kIn + " -i '/r/video.mp4' -c:a pcm_s16le -ar 16000 -ac 1 -vn '/g'/asr.wav"},
      {ExtractAudio("/r/video.mp4", "/g", 3),
       "ffmpeg -threads 3 " + kIn + " -i '/r/video.mp4' -c:a pcm_s16le -ar 16000 -ac 1 -vn '/g'/asr.wav"},
      {AudioToMP4CommandText("/r/a/audio.mp3", "/r/a/background.jpg", "png", 0, 3725s),
       "ffmpeg  -t 01:02:05 -loop 1 -protocol_whitelist file -f png_pipe -i '/r/a/background.jpg' " + kIn +
           " -i '/r/a/audio.mp3' -c:a aac -c:v libx264 "
       "-preset ultrafast -vf format=yuv420p -movflags +faststart  '/r/a'/video.mp4"},
      {AudioToMP4CommandText("/r/a/audio.mp3", "/r/a/background.jpg", "jpeg", 2, 25h + 1min + 1s),
       "ffmpeg -threads 2 -t 25:01:01 -loop 1 -protocol_whitelist file -f jpeg_pipe -i '/r/a/background.jpg' " +
           kIn + " -i '/r/a/audio.mp3' -c:a aac -c:v libx264 "
       "-preset ultrafast -vf format=yuv420p -movflags +faststart  '/r/a'/video.mp4"},
      {AudioToMP4CommandText("/r/a/audio.mp3", "/r/a/background.jpg", "webp", 0, std::nullopt),
       "ffmpeg   -loop 1 -protocol_whitelist file -f webp_pipe -i '/r/a/background.jpg' " + kIn +
           " -i '/r/a/audio.mp3' -c:a aac -c:v libx264 "
       "-preset ultrafast -vf format=yuv420p -movflags +faststart -shortest '/r/a'/video.mp4"},
      {FastStartCommand("/r/x/video2.mp4", "/r/x/video.mp4"),
       "ffmpeg " + kIn + " -i '/r/x/video2.mp4' -vcodec copy -acodec copy -movflags faststart '/r/x/video.mp4'"},
      {ProbeCommand("/r/x/video.mp4"),
       "ffprobe -v quiet -print_format json -show_format -show_streams " + kIn + " '/r/x/video.mp4'"},
      {CheckPictureCommand("/r/a/background.jpg", "png"),
       "ffmpeg -v error -xerror -protocol_whitelist file -f png_pipe -i '/r/a/background.jpg' -frames:v 1 -f null -"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// A probe's error lines that tell of a refused container become an error
// naming it, with the tool's own error as the cause; others say nothing.
TEST(RefusedMedia, NamesTheContainerAndKeepsTheToolsError) {
  // Stands for the failure of the tool itself, which must survive as the cause of the more telling
  // error.
  const Error exit1 = Error::New("exit status 1");
  const std::string accepted =
      " (accepted: mov,matroska,mp3,aac,wav,ogg,flac,aiff,mpegts,avi,flv,asf,mpeg,dv,gif,mxf,h264,hevc,amr,ac3,caf)";
  // The container name comes from the bracketed prefix of the refusing line, up to the @, wherever
  // that line stands in the output. A refusal without the prefix is reported as unknown, and text
  // without a refusal yields no error, written here as an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"[hls @ 0x55d0c8a1e5c0] Format not on whitelist 'mov,matroska'\nv.mp4: Invalid argument",
       "media format not accepted: hls" + accepted},
      {"some warning\n[image2 @ 0x1] Format not on whitelist 'mov'", "media format not accepted: image2" + accepted},
      {"Format not on whitelist 'mov'", "media format not accepted: unknown" + accepted},
      {"v.mp4: Invalid data found when processing input", ""},
  };
  for (const auto& [tail, want] : cases) {
    const Error e = RefusedMediaError(tail, exit1);
    EXPECT_EQ(e ? e.message() : "", want) << tail;
    // The predicate must agree with the error: true for a refusal, false for the empty error of
    // the last case.
    EXPECT_EQ(IsRefusedMedia(e), !want.empty());
    if (e) EXPECT_EQ(e.cause().message(), "exit status 1");
  }
}

// The flag chooses whether hours wrap at a day: 25 h 1 min 1 s reads 01:01:01 with it and 25:01:01
// without. Parts of a second are cut, not rounded, so 999 ms is still zero.
TEST(ClockText, TimeOfDayAndUnlimitedHours) {
  EXPECT_EQ(ClockText(3725600ms, true), "01:02:05");
  EXPECT_EQ(ClockText(25h + 1min + 1s, true), "01:01:01");
  EXPECT_EQ(ClockText(25h + 1min + 1s, false), "25:01:01");
  EXPECT_EQ(ClockText(999ms, false), "00:00:00");
}

// The quoted text must reach a program as exactly the original, one word,
// and nothing in it may run: checked through the real /bin/sh.
TEST(ShellQuote, HostileTextArrivesAsOneUnchangedArgument) {
  // The last two entries look like an option and like nothing at all. The empty text must still
  // arrive as an argument of its own instead of vanishing from the command line.
  const std::string hostile[] = {
      "plain",  "with space", "it's",    "$(touch /tmp/castrel-never)", "`id`", "a;b|c&d", "\"dq\" 'sq'",
      "{source_file_path}", "new\nline", "*", "-rf", "",
  };
  for (const auto& text : hostile) {
    // The shell's printf repeats its format for every argument, so each one comes out followed by
    // a bar. A text split into several words would add bars, and a lost one would leave only "x|";
    // for the empty text the right output is "|x|".
    CommandResult r = RunCommand(Context::Background(), "printf '%s|' " + ShellQuote(text) + " x");
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.output, text + "|x|");
  }
}

// A path inside a template placeholder is never scanned again, so a key that
// spells another placeholder stays literal.
TEST(HlsCommand, PlaceholderTextInAPathStaysLiteral) {
  // The directory in this key is spelled like a placeholder. Filling the template by repeated
  // search and replace over the whole text could alter it.
  const std::string cmd = ConvertToHlsCommand("", "/r/{records_dir_path}/v.mp4", "/o", {k360}, 0);
  EXPECT_NE(cmd.find("-i '/r/{records_dir_path}/v.mp4' "), std::string::npos);
}

TEST(FfprobeOutput, Decoding) {
  struct Case {
    std::string json;
    bool ok;
    double duration;
  };
  // A missing or null duration, or no format at all, decodes to 0, while a duration that is
  // present must be a JSON string holding a number. The types are strict both ways: size is
  // refused as a number, nb_streams as a string or a fraction. The document and its format must be
  // objects.
  const Case cases[] = {
      {R"({"streams":[{"index":0}],"format":{"filename":"a.mp4","nb_streams":2,"nb_programs":0,)"
       R"("format_name":"mov","format_long_name":"QuickTime","start_time":"0.000000","duration":"65.999000",)"
       R"("size":"1234","bit_rate":"800","probe_score":100,"tags":{"x":"y"}}})",
       true, 65.999},
      {R"({"format":{}})", true, 0},
      {R"({})", true, 0},
      {R"({"format":{"duration":null}})", true, 0},
      {R"({"format":{"duration":65.9}})", false, 0},     // must be JSON text
      {R"({"format":{"duration":"N/A"}})", false, 0},
      {R"({"format":{"nb_streams":"2"}})", false, 0},
      {R"({"format":{"nb_streams":2.5}})", false, 0},
      {R"({"format":{"size":1234}})", false, 0},
      {R"({"format":[]})", false, 0},
      {R"([])", false, 0},
      {"", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    auto out = ParseFfprobeOutput(c.json);
    EXPECT_EQ(out.has_value(), c.ok) << c.json;
    // Only a decoded result may be dereferenced; the refused cases have no duration to compare.
    if (out) {
      EXPECT_DOUBLE_EQ(out->format.duration, c.duration) << c.json;
    }
  }
}

// Only the output's time moving forward counts as progress; frames and
// bytes alone do not, nor a report repeating itself or not yet knowing its
// values.
TEST(EncodeProgress, OnlyForwardMovesCount) {
  // One object is fed all the steps, so their order matters: each result depends on the furthest
  // time seen so far. 400000 moves it, the same value again does not, 1500000 does, and the later
  // 900000 falls behind. Negative, unknown and malformed times never count.
  EncodeProgress p;
  struct Step {
    const char* line;
    bool moved;
  } steps[] = {
      {"frame=0", false},          {"out_time_us=N/A", false}, {"total_size=N/A", false},
      {"speed=N/A", false},        {"progress=continue", false}, {"out_time_us=-23220", false},
      {"frame=12", false},         {"out_time_us=400000", true}, {"total_size=1024", false},
      {"out_time=00:00:00.400000", false}, {"frame=12", false}, {"out_time_us=400000", false},
      {"total_size=1024", false},  {"out_time_us=1500000", true}, {"out_time_us=900000", false},
      {"out_time_us=12x", false},  {"garbage", false},           {"", false},
  };
  for (const auto& s : steps) EXPECT_EQ(p.Feed(s.line), s.moved) << s.line;
  // The reports are in microseconds, so 1500000 is 1500 ms. The smaller and the broken time fed
  // afterwards must not have changed it.
  EXPECT_EQ(p.encoded(), 1500ms);
}

// The header appears once, then one entry for each profile in the given order, closed by an empty
// line. The playlist names are relative and must equal the output names in the HLS command blocks
// above, or players would find nothing behind an entry.
TEST(MasterPlaylist, Text) {
  EXPECT_EQ(MasterPlaylistText({k360}),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,NAME=360p\n"
            "360p_record.m3u8\n\n");
  EXPECT_EQ(MasterPlaylistText({k360, k480}),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,NAME=360p\n"
            "360p_record.m3u8\n\n#EXT-X-STREAM-INF:BANDWIDTH=1400000,RESOLUTION=854x480,NAME=480p\n"
            "480p_record.m3u8\n\n");
}

TEST(MoovAtom, TemporaryNameStaysBesideTheFile) {
  // The 2 goes behind "video" or "source" in the file's own name, and "video" wins where both
  // occur. Directory names are left alone, so a file under videos/source with neither word in its
  // name gets the moov2- prefix. The result always differs from the input, since ffmpeg cannot
  // rewrite a file onto itself.
  const std::pair<std::string, std::string> cases[] = {
      {"w/records/x/video.mp4", "w/records/x/video2.mp4"},
      {"w/records/x/source.mp4", "w/records/x/source2.mp4"},
      {"w/records/x/my-source-video.mov", "w/records/x/my-source-video2.mov"},
      {"w/records/x/my-source.mov", "w/records/x/my-source2.mov"},
      {"w/videos/source/clip.mp4", "w/videos/source/moov2-clip.mp4"},  // neither in the file's own name
      {"w/records/x/clip.mp4", "w/records/x/moov2-clip.mp4"},
      {"video.mp4", "video2.mp4"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(MoovAtomTempName(path), want) << path;
}

TEST(Paths, CleanJoinDirBaseExt) {
  // Cleaning works on the text alone: doubled slashes, dots and a closing slash go, and ".."
  // removes the element before it. At the root there is nothing to remove, but in a relative path
  // a leading ".." has to stay.
  EXPECT_EQ(CleanPath("./records/a//b/../c/"), "records/a/c");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("../a/.."), "..");
  // Empty elements are skipped, so an empty first one does not turn the result into an absolute
  // path.
  EXPECT_EQ(JoinPath({"", "./records", "rec/ab/video.mp4"}), "records/rec/ab/video.mp4");
  EXPECT_EQ(JoinPath({".", "480p", "000007.ts"}), "480p/000007.ts");
  EXPECT_EQ(DirPath("rec/ab/video.mp4"), "rec/ab");
  EXPECT_EQ(DirPath("video.mp4"), ".");
  EXPECT_EQ(BasePath("rec/ab/video.mp4"), "video.mp4");
  // Only the last element is searched for a dot, and only its last dot counts: "a.b" is a
  // directory here, and .webm.enc gives .enc.
  EXPECT_EQ(ExtPath("rec/a.b/video"), "");
  EXPECT_EQ(ExtPath("rec/ab/video.webm.enc"), ".enc");
}

TEST(Paths, ConvertTaskPathsAndConfinement) {
  // The key's directory is repeated under two trees of the work directory, records for the source
  // and hls for what is generated from it.
  auto p = ConvertTaskPaths("/w", "rec/ab/video.mp4");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->record_local_path, "/w/records/rec/ab/video.mp4");
  EXPECT_EQ(p->s3_dir_path, "rec/ab");
  EXPECT_EQ(p->generation_local_dir_path, "/w/hls/rec/ab");
  // An empty work directory gives relative paths, not ones that start at the root.
  auto rel = ConvertTaskPaths("", "rec/ab/video.mp4");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->record_local_path, "records/rec/ab/video.mp4");
  EXPECT_EQ(rel->generation_local_dir_path, "hls/rec/ab");

  // A key needs a directory and a file name, and no "." or ".." element, even where cleaning would
  // give a harmless path such as rec/x.mp4. A percent sign is refused in the directory, which
  // becomes part of the generated path where ffmpeg expands patterns like %06d.
  const char* refused[] = {"../../etc/passwd", "rec/../../x.mp4", "rec/../x.mp4", "rec/ab/..",
                           "video.mp4", "", "/video.mp4", "..", "rec/./../x.mp4", "rec/a%db/v.mp4",
                           "rec/ab/", "rec/ab/v.mp4/", "rec/x/.", "rec/./x.mp4"};
  for (const char* key : refused) EXPECT_FALSE(ConvertTaskPaths("/w", key)) << key;
  // Quotes and shell characters are allowed, as are a leading or doubled slash and a name that
  // merely begins with two dots. A percent sign is fine in the file name, which is not part of the
  // generated directory.
  const char* accepted[] = {"rec/ab/it's $(x) `y`; z.mp4", "rec//ab/v.mp4", "/abs/dir/v.mp4", "a/..b/v.mp4",
                            "rec/ab/50%.mp4"};
  for (const char* key : accepted) EXPECT_TRUE(ConvertTaskPaths("/w", key)) << key;
  // A NUL would end the path the system calls see ("\0/v.mp4" names the
  // records tree itself); other control characters go with it.
  const std::string controls[] = {std::string("\0/v.mp4", 7), std::string("rec/ab/v.mp4\0", 13),
                                  std::string("rec/a\0/../v.mp4", 15), "rec/a\nb/v.mp4", "rec/ab/v\x01.mp4",
                                  "rec/\x7f/v.mp4", "rec/ab/v.mp4\r", "rec/a\tb/v.mp4"};
  // The keys holding a NUL are built with explicit lengths, because a plain literal would be cut
  // at the NUL and test a different, shorter key.
  for (const auto& key : controls) {
    auto made = ConvertTaskPaths("/w", key);
    ASSERT_FALSE(made) << key;
    // Checking the message shows which rule refused the key: one of these also contains "..",
    // which would be refused without any control character.
    EXPECT_NE(made.error().message().find("must not contain control characters"), std::string::npos)
        << made.error().message();
  }
}

TEST(Paths, AudioFlag) {
  // The extension decides, in any letter case, after one closing .enc is taken off: n.Opus.enc
  // counts as opus, and a.enc.wav as wav. A directory called a.mp3 does not count. The general
  // containers mkv and webm are taken as video, their audio forms mka and weba as audio.
  const std::pair<const char*, bool> cases[] = {
      {"rec/ab/audio.mp3", true},  {"rec/ab/audio.mp3.enc", true}, {"rec/ab/a.enc.wav", true},
      {"rec/ab/AUDIO.MP3", true},  {"rec/ab/video.mp4", false},    {"rec/ab/x.aiff", true},
      {"rec/a.mp3/video", false},  {"rec/ab/x.oga", true},         {"rec/ab/note.opus", true},
      {"rec/ab/n.Opus.enc", true}, {"rec/ab/x.amr", true},         {"rec/ab/x.weba", true},
      {"rec/ab/x.wma", true},      {"rec/ab/x.mka", true},         {"rec/ab/x.caf", true},
      {"rec/ab/x.AC3", true},      {"rec/ab/x.mkv", false},        {"rec/ab/x.webm", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(IsAudioSourceKey(key), want) << key;
}

}  // namespace
}  // namespace castrel
