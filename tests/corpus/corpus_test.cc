// The corpus: one short generated source per kind of recording that phones,
// browsers, cameras and editors write, each converted by the real worker
// through its task loop (several tasks at once), and each package checked as
// a player would meet it. Every source shows a white flash and sounds a beep
// at the same known time, so picture and sound can be timed. The table of
// rows and outcomes is printed at the end.
//
// One row per kind; run one with --gtest_filter='Kinds/CorpusTest.Converts/<name>'.
// Only the rows selected are generated and converted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/process.h"
#include "test_support/build_dirs.h"
#include "test_support/local_stack.h"
#include "test_support/wait.h"
#include "test_support/worker_process.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One kind of source. The generator command is "ffmpeg" with the picture
// and sound inputs (testsrc2 with the flash and, for interlaced rows, a
// moving bar; a quiet tone with the beep), then `inputs` and `args`; in
// those, {OUT} is the source's path (quoted), {SRT} a small subtitle file
// and {CODED} a file for a second step.
struct Kind {
  std::string name;  // the row's name: letters, digits and "_"
  std::string file;  // the source's file name (its object key is corpus/<name>/<file>)
  std::string args;
  std::string inputs = {};   // more inputs, after the picture and the sound
  int width = 320, height = 180, rate = 30;
  // The flash and the beep start at `flash` and last kFlashLength, best
  // away from the previews' times (0.1, 0.5 and 0.75 of the duration) and
  // the thumbnails' (the frame before 1 s, 3 s, 5 s ...).
  double seconds = 2, flash = 1.2;
  double aspect = 0;         // the display shape, rotation applied; 0: width / height
  bool audio = true;         // the source has sound
  bool audio_only = false;   // no picture of its own: the package shows the background
  bool interlaced = false;   // fields of different times (50 fields a second)
  int sample_rate = 48000;
  double audio_delay = 0;    // the sound starts this late
  std::string dir = {};      // a directory below corpus/<name>/ for the source
};

constexpr double kFlashLength = 0.15;

// The background of audio-only sources (1480 by 780).
constexpr double kBackgroundAspect = 1480.0 / 780.0;

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = [] {
    const std::string h264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
    const std::string x265 = "-c:v libx265 -preset ultrafast -x265-params log-level=error ";
    // A display matrix is written only when the coded stream is copied.
    const std::string turn = " && ffmpeg -y -v error -i {CODED} -c copy -metadata:s:v:0 rotate=";
    std::vector<Kind> k = {
        // Kinds that convert today.
        {.name = "h264_aac_mp4", .file = "video.mp4", .args = h264 + "-c:a aac {OUT}"},
        {.name = "hevc_mp4", .file = "video.mp4", .args = x265 + "-tag:v hvc1 -pix_fmt yuv420p -c:a aac {OUT}"},
        {.name = "h264_10bit", .file = "video.mp4",
         .args = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le -c:a aac {OUT}"},
        {.name = "hevc_10bit_hdr", .file = "video.mov",
         .args = "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -tag:v hvc1 "
                 "-x265-params log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc "
                 "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -c:a aac {OUT}"},
        {.name = "rotated_180", .file = "video.mp4", .args = h264 + "-c:a aac {CODED}" + turn + "180 {OUT}"},
        {.name = "variable_frame_rate", .file = "video.mp4",
         .args = "-vf \"select='not(mod(n,3))+not(mod(n,5))'\" -vsync vfr " + h264 + "-c:a aac {OUT}", .rate = 60},
        {.name = "fps_60", .file = "video.mp4", .args = h264 + "-c:a aac {OUT}", .rate = 60},
        {.name = "odd_size", .file = "video.mp4",
         .args = "-c:v libx264 -preset ultrafast -pix_fmt yuv444p -c:a aac {OUT}", .width = 321, .height = 181},
        {.name = "tiny", .file = "video.mp4", .args = h264 + "-c:a aac {OUT}", .width = 64, .height = 36},
        {.name = "uhd_4k", .file = "video.mp4", .args = h264 + "-c:a aac {OUT}", .width = 3840, .height = 2160,
         .seconds = 1, .flash = 0.25},
        {.name = "very_short", .file = "video.mp4", .args = h264 + "-c:a aac {OUT}", .seconds = 1.5, .flash = 0.4},
        {.name = "late_audio", .file = "video.mp4", .args = h264 + "-c:a aac {OUT}", .audio_delay = 0.5},
        {.name = "surround_5_1", .file = "video.mp4", .args = h264 + "-c:a aac -ac 6 {OUT}"},
        {.name = "cover_art_mp3", .file = "song.mp3",
         .args = "-map 0:a -map 1:v -frames:v 1 -c:v mjpeg -disposition:v attached_pic -c:a libmp3lame "
                 "-id3v2_version 3 {OUT}",
         .inputs = "-t 1 -f lavfi -i testsrc2=size=300x300:rate=1",
         .aspect = kBackgroundAspect, .audio_only = true},
        {.name = "unicode_key", .file = "Видео 🎬 Zoë.mp4", .args = h264 + "-c:a aac {OUT}",
         .dir = "Запись №1 (äöü)"},
        {.name = "dvd_16x9", .file = "video.vob", .args = "-target pal-dvd -aspect 16:9 {OUT}", .width = 720,
         .height = 576, .rate = 25, .aspect = 16.0 / 9},
        {.name = "dvd_4x3", .file = "video.vob", .args = "-target pal-dvd -aspect 4:3 {OUT}", .width = 720,
         .height = 576, .rate = 25, .aspect = 4.0 / 3},
        // Browser recordings and files written to a pipe: no duration in the header.
        {.name = "webm_live_vp8_opus", .file = "video.webm",
         .args = "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 500k -c:a libopus -f webm pipe:1 > {OUT}"},
        {.name = "webm_live_vp9_opus", .file = "video.webm",
         .args = "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 500k -c:a libopus -f webm pipe:1 > {OUT}"},
        {.name = "mkv_pipe", .file = "video.mkv", .args = h264 + "-c:a aac -f matroska pipe:1 > {OUT}"},
        {.name = "fmp4_pipe", .file = "video.mp4",
         .args = h264 + "-c:a aac -movflags frag_keyframe+empty_moov -f mp4 pipe:1 > {OUT}"},
        // Sound only, whatever the name says.
        {.name = "mp3_upper_case_name", .file = "AUDIO.MP3", .args = "-c:a libmp3lame {OUT}",
         .aspect = kBackgroundAspect, .audio_only = true},
        {.name = "opus_voice_note", .file = "voice.opus", .args = "-c:a libopus -ac 1 {OUT}",
         .aspect = kBackgroundAspect, .audio_only = true},
        {.name = "aac_in_video_mp4", .file = "video.mp4", .args = "-c:a aac {OUT}", .aspect = kBackgroundAspect,
         .audio_only = true, .sample_rate = 44100},
        {.name = "aac_cover_in_video_mp4", .file = "video.mp4",
         .args = "-map 0:a -map 1:v -frames:v 1 -c:v mjpeg -disposition:v:0 attached_pic -c:a aac {OUT}",
         .inputs = "-t 1 -f lavfi -i testsrc2=size=300x300:rate=1", .aspect = kBackgroundAspect, .audio_only = true},
        {.name = "ac3_audio", .file = "audio.ac3", .args = "-c:a ac3 {OUT}", .aspect = kBackgroundAspect,
         .audio_only = true},
        {.name = "caf_audio", .file = "memo.caf", .args = "-c:a pcm_s16le {OUT}", .aspect = kBackgroundAspect,
         .audio_only = true, .sample_rate = 44100},
        // Portrait phone video, coded so or turned by the display matrix.
        {.name = "portrait_1080x1920", .file = "video.mp4", .args = h264 + "-c:a aac {OUT}", .width = 1080,
         .height = 1920},
        {.name = "landscape_rotated_90", .file = "video.mp4",
         .args = h264 + "-c:a aac {CODED}" + turn + "90 {OUT}", .width = 1920, .height = 1080,
         .aspect = 1080.0 / 1920},
        // Interlaced camcorder and broadcast recordings.
        {.name = "camcorder_1080i_mts", .file = "00001.MTS",
         .args = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 12 -flags +ildct+ilme -x264opts tff=1 "
                 "-c:a ac3 -f mpegts {OUT}",
         .width = 1920, .height = 1080, .rate = 25, .interlaced = true},
        {.name = "broadcast_576i_ts", .file = "broadcast.ts",
         .args = "-c:v mpeg2video -b:v 6M -flags +ildct+ilme -top 1 -aspect 16:9 -c:a mp2 -f mpegts {OUT}",
         .width = 720, .height = 576, .rate = 25, .aspect = 16.0 / 9, .interlaced = true},
        // Non-square pixels.
        {.name = "dv_pal", .file = "tape.dv",
         .args = "-c:v dvvideo -pix_fmt yuv420p -aspect 4:3 -c:a pcm_s16le -ac 2 -f dv {OUT}", .width = 720,
         .height = 576, .rate = 25, .aspect = 4.0 / 3},
        // Long GOP (one key frame for the whole clip) and no index.
        {.name = "ts_long_gop", .file = "video.ts", .args = h264 + "-g 250 -c:a aac -f mpegts {OUT}", .width = 640,
         .height = 360, .rate = 25, .seconds = 3},
        {.name = "ps_long_gop", .file = "video.mpg",
         .args = "-c:v mpeg2video -g 300 -bf 2 -b:v 2M -c:a mp2 -f vob {OUT}", .width = 640, .height = 360,
         .rate = 25, .seconds = 3},
        // Subtitle tracks beside the picture and sound.
        {.name = "mkv_srt", .file = "video.mkv",
         .args = "-map 0:v -map 1:a -map 2:s " + h264 + "-c:a aac -c:s srt {OUT}", .inputs = "-i {SRT}"},
        {.name = "mp4_mov_text", .file = "video.mp4",
         .args = "-map 0:v -map 1:a -map 2:s " + h264 + "-c:a aac -c:s mov_text {OUT}", .inputs = "-i {SRT}"},
        // Containers that cannot name other files.
        {.name = "animated_gif", .file = "animation.gif", .args = "-f gif {OUT}", .rate = 10, .audio = false},
        {.name = "mxf_mpeg2", .file = "clip.mxf",
         .args = "-c:v mpeg2video -b:v 8M -c:a pcm_s16le -f mxf {OUT}", .width = 720, .height = 576, .rate = 25,
         .aspect = 5.0 / 4},
        {.name = "raw_h264", .file = "stream.h264", .args = h264 + "-f h264 {OUT}", .rate = 25, .audio = false},
        {.name = "raw_hevc", .file = "stream.hevc", .args = x265 + "-pix_fmt yuv420p -f hevc {OUT}", .rate = 25,
         .audio = false},
        // Ten minutes: run with CASTREL_CORPUS_LONG=1 (a few minutes on two
        // cores, so not in the suite); the flash near the end shows drift.
        {.name = "long_10_minutes", .file = "video.mp4", .args = h264 + "-c:a aac {OUT}", .seconds = 600,
         .flash = 590.3},
        // Speech at telephone rate.
        {.name = "speech_8khz_mp4", .file = "video.mp4", .args = h264 + "-c:a aac -ac 1 {OUT}",
         .sample_rate = 8000},
        {.name = "speech_8khz_wav", .file = "call.wav", .args = "-c:a pcm_s16le -ac 1 {OUT}",
         .aspect = kBackgroundAspect, .audio_only = true, .sample_rate = 8000},
    };
    return k;
  }();
  return kinds;
}

// gtest names a failing row by this, not by its bytes.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// The long row runs only on request.
bool Runs(const Kind& k) { return k.seconds <= 60 || std::getenv("CASTREL_CORPUS_LONG") != nullptr; }

double Aspect(const Kind& k) { return k.aspect > 0 ? k.aspect : double(k.width) / k.height; }

// The generator's inputs, each as long as the clip (the output has no
// duration of its own, so a muxer writing to a pipe cannot know it): the
// picture (testsrc2, the flash, for interlaced rows a bar that moves a bar
// and a half between fields over a black strip) and the sound (a quiet
// tone, the beep at the flash).
std::string GeneratorInputs(const Kind& k) {
  std::string in;
  if (!k.audio_only) {
    // Inset, so that a picture taken in the flash is still not blank.
    const std::string flash = fmt::format(
        "drawbox=x=iw/16:y=ih/16:w=iw*7/8:h=ih*7/8:color=white:t=fill:enable='between(t,{},{})'", k.flash,
        k.flash + kFlashLength);
    if (k.interlaced) {
      const int bar_w = k.width / 32, strip_y = k.height * 82 / 100, strip_h = k.height * 12 / 100;
      in += fmt::format(
          " -t {8} -f lavfi -i \"testsrc2=size={0}x{1}:rate={2},drawbox=x=0:y={3}:w=iw:h={4}:color=black:t=fill[p];"
          "color=white:size={5}x{4}:rate={2}[bar];[p][bar]overlay=x='mod(t*{6},W-w)':y={3}:shortest=1,{7},"
          "tinterlace=interleave_top,setfield=tff\"",
          k.width, k.height, 2 * k.rate, strip_y, strip_h, bar_w, bar_w * 2 * k.rate * 3 / 2, flash, k.seconds);
    } else {
      in += fmt::format(" -t {} -f lavfi -i \"testsrc2=size={}x{}:rate={},{}\"", k.seconds, k.width, k.height,
                        k.rate, flash);
    }
  }
  if (k.audio) {
    if (k.audio_delay > 0) in += fmt::format(" -itsoffset {}", k.audio_delay);
    const double beep = k.flash - k.audio_delay;
    in += fmt::format(
        " -f lavfi -i \"aevalsrc='0.05*sin(2*PI*440*t)+0.8*between(t,{},{})*sin(2*PI*1000*t)':s={}:d={}\"", beep,
        beep + kFlashLength, k.sample_rate, k.seconds - k.audio_delay);
  }
  return in;
}

Error Generate(const Kind& k, const std::string& dir, const std::string& path) {
  std::string args = k.inputs + " " + k.args;
  const auto put = [&](const std::string& name, const std::string& value) {
    for (auto at = args.find(name); at != std::string::npos; at = args.find(name, at + value.size()))
      args.replace(at, name.size(), value);
  };
  if (args.find("{SRT}") != std::string::npos) {
    const std::string srt = dir + "/subtitles.srt";
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nthere\n";
    put("{SRT}", ShellQuote(srt));
  }
  put("{CODED}", ShellQuote(dir + "/coded.mp4"));
  put("{OUT}", ShellQuote(path));
  const std::string cmd = fmt::format("ffmpeg -y -v error {} {}", GeneratorInputs(k), args);
  CommandResult r = RunCommand(Context::Background().WithTimeout(2min), cmd);
  if (r.err) return Error::Format("{}: {} {}", cmd, r.err.message(), r.error_tail);
  return {};
}

// Per-frame values of ffmpeg's metadata filters, as written by
// "metadata=print:file=...": the time of each frame and its keys.
struct FrameValues {
  double time = 0;
  std::map<std::string, double> values;
};
std::vector<FrameValues> ReadFrameValues(const std::string& path) {
  std::vector<FrameValues> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("frame:")) {
      const auto at = line.find("pts_time:");
      out.push_back({at == std::string::npos ? 0 : std::atof(line.c_str() + at + 9), {}});
    } else if (const auto eq = line.find('='); eq != std::string::npos && !out.empty()) {
      out.back().values[line.substr(0, eq)] = std::atof(line.c_str() + eq + 1);
    }
  }
  return out;
}

// Runs a command; its standard error joins the output.
Result<std::string> RunTool(const std::string& cmd) {
  CommandResult r = RunCommand(Context::Background().WithTimeout(5min), cmd + " 2>&1");
  if (r.err) return Failf("{}: {}: {}", cmd, r.err.message(), r.output);
  return r.output;
}

struct Picture {
  int width = 0, height = 0;
  double sar = 1;
};
// The streams of a media file, by ffprobe.
Result<json> Streams(const std::string& path) {
  auto out = RunTool("ffprobe -v error -show_entries "
                 "stream=codec_type,width,height,sample_aspect_ratio,sample_rate,bit_rate,channels -of json " +
                 ShellQuote(path));
  if (!out) return Fail(out.error());
  json doc = json::parse(*out, nullptr, false);
  if (!doc.is_object()) return Failf("ffprobe {}: {}", path, *out);
  return doc.value("streams", json::array());
}
Picture PictureOf(const json& stream) {
  Picture p{stream.value("width", 0), stream.value("height", 0)};
  const std::string sar = stream.value("sample_aspect_ratio", "1:1");
  int n = 0, d = 0;
  if (std::sscanf(sar.c_str(), "%d:%d", &n, &d) == 2 && n > 0 && d > 0) p.sar = double(n) / d;
  return p;
}

// Whether a picture of w by h pixels has the display shape `aspect`,
// within 2 % or `slack` pixels of width, whichever is more.
bool HasShape(double w, double h, double aspect, double slack) {
  return h > 0 && std::abs(w - h * aspect) <= std::max(0.02 * w, slack);
}

// The median of the values of `key` over the frames.
double Median(const std::vector<FrameValues>& frames, const std::string& key) {
  std::vector<double> v;
  for (const auto& f : frames) v.push_back(f.values.count(key) ? f.values.at(key) : 0);
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The luma filter of the moving bar's strip: its brightest pixel. Fields
// blended into one frame show the bar twice at half brightness.
const char kBarStrip[] = "crop=iw:ih*8/100:0:ih*84/100,signalstats";
constexpr double kFullBar = 180;  // blended fields peak near 125

class CorpusTest : public ::testing::TestWithParam<Kind> {
 protected:
  struct Task {
    std::string id, record_id, key;
    std::string error;  // why the source could not be made or submitted
  };

  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    auto local = testing::StartLocalStack({{"records", "castrel-records"}}, dir_->path() + "/unused");
    s3_ = std::move(local.s3);
    peers_ = std::move(local.peers);
    if (!s3_ || !peers_) return;
    repo_ = testing::RealPorts(local.cfg).s3_repository;
    auto env = testing::WorkerEnv(*s3_, *peers_, dir_->path() + "/work", true);
    env["APPLICATION_MAX_TASKS_PROCESSING_COUNT"] = std::to_string(kTasksAtOnce);
    worker_ = std::make_unique<testing::ChildProcess>(testing::ChildProcess::Options{
        {testing::BinaryDir() + "/castrel", "-config", testing::SourceDir() + "/configs/castrel.yaml"},
         env,
         dir_->path()});
    if (!worker_->WaitForOutput("castrel started", 120s)) {
      ADD_FAILURE() << "the worker did not start: " << worker_->Stderr();
      return;
    }
    started_ = true;
    // The rows this run selects; two generators make their sources while
    // the worker converts those already submitted.
    std::vector<Kind> selected;
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    for (int i = 0; suite && i < suite->total_test_count(); ++i) {
      const std::string name = suite->GetTestInfo(i)->name();
      for (const Kind& k : Kinds())
        if (suite->GetTestInfo(i)->should_run() && name.ends_with("/" + k.name) && Runs(k)) selected.push_back(k);
    }
    for (int g = 0; g < 2; ++g)
      generators_.emplace_back([selected, g] {
        for (size_t i = g; i < selected.size(); i += 2) {
          Task t = Submit(selected[i]);
          std::lock_guard lock(mu_);
          tasks_[selected[i].name] = t;
          submitted_.notify_all();
        }
      });
  }

  // Each row's outcome and the first failure, printed as a table at the end.
  void TearDown() override {
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    std::vector<std::string> failures;  // distinct, in order
    for (int i = 0; i < r->total_part_count(); ++i) {
      if (!r->GetTestPartResult(i).failed()) continue;
      std::string text = r->GetTestPartResult(i).message();
      text = text.substr(0, text.find("\nGoogle Test trace:"));
      text = text.substr(text.rfind('\n') + 1).substr(0, 100);  // the last line says what was checked
      if (std::find(failures.begin(), failures.end(), text) == failures.end()) failures.push_back(text);
    }
    const int failed = static_cast<int>(failures.size());
    if (failed > 2) failures.resize(2), failures.push_back(fmt::format("{} more", failed - 2));
    std::lock_guard lock(mu_);
    const std::string outcome = fmt::format("FAIL: {}", fmt::join(failures, "; "));
    outcomes_.emplace_back(GetParam().name, r->Skipped() ? "skipped" : failed ? outcome : "ok");
  }

  static void TearDownTestSuite() {
    std::cout << "\nkind                      outcome\n";
    for (const auto& [name, outcome] : outcomes_) std::cout << fmt::format("{:<25} {}\n", name, outcome);
    outcomes_.clear();
    generators_.clear();  // joins them
    tasks_.clear();
    if (worker_) {
      worker_->Signal(SIGTERM);
      (void)worker_->Wait(60s);  // its output was shown where a row needed it
    }
    worker_.reset();
    started_ = false;
    repo_.reset();
    peers_.reset();
    s3_.reset();
    dir_.reset();
  }

  // Makes the row's source, stores it in the worker's records store, seeds
  // its record and enqueues its convert task.
  static Task Submit(const Kind& k) {
    Task t;
    const std::string local = dir_->path() + "/sources/" + k.name;
    std::filesystem::create_directories(local);
    const std::string path = local + "/" + k.file;
    if (Error e = Generate(k, local, path)) {
      t.error = "making the source: " + e.message();
      return t;
    }
    t.key = "corpus/" + k.name + "/" + (k.dir.empty() ? "" : k.dir + "/") + k.file;
    const std::string content = testing::ReadFile(path);
    testing::StringReader body(content);
    std::lock_guard lock(submit_mu_);
    if (Error e = repo_->UploadFile(Context::Background(), body, t.key, "records",
                                       static_cast<long long>(content.size()))) {
      t.error = "storing the source: " + e.message();
      return t;
    }
    t.record_id = Uuid::NewRandom().str();
    const std::string file_id = Uuid::NewRandom().str();
    auto seeded = peers_->state().Seed(
        {{"records", json::array({{{"record_id", t.record_id}}})},
         {"record_files",
          json::array({{{"id", file_id}, {"record_id", t.record_id}, {"file_data", {{"s3_id", "main"}}}}})}});
    if (!seeded) {
      t.error = "seeding the record: " + seeded.error().message();
      return t;
    }
    auto task = peers_->state().EnqueueTask(
        {{"task_type", "convert_task"},
         {"record_id", t.record_id},
         {"metadata",
          {{"record_id", t.record_id}, {"record_file_id", file_id}, {"source_record_id", Uuid::NewRandom().str()},
           {"source", "upload"}, {"s3_data", {{"id", "main"}, {"path", t.key}}}}}});
    if (!task) {
      t.error = "enqueueing: " + task.error().message();
      return t;
    }
    t.id = (*task)["id"].get<std::string>();
    return t;
  }

  // The row's task once it has ended (its "status" and "error").
  json Ended(const Task& t) {
    json task;
    const bool ended = testing::WaitUntil(
        [&] {
          task = peers_->state().Get("tasks", t.id);
          const std::string status = task.value("status", "");
          return status == "job_success" || status == "job_error";
        },
        20min, 100ms);
    if (!ended) {
      const std::string log = worker_->Stdout() + worker_->Stderr();
      ADD_FAILURE() << "the task did not end: " << task.dump() << "\nthe worker's log ends:\n"
                    << log.substr(log.size() - std::min<size_t>(log.size(), 4000));
    }
    return task;
  }

  Result<std::string> Read(const std::string& key) {
    auto r = repo_->GetObject(Context::Background(), key, "records");
    if (!r) return Fail(r.error());
    std::string data;
    char buf[65536];
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      data.append(buf, *n);
    }
    return data;
  }
  // Fetches an object into the row's check directory; the local path.
  std::string Fetch(const std::string& key, const std::string& local) {
    auto data = Read(key);
    EXPECT_TRUE(data) << key << ": " << data.error().message();
    const std::string path = check_.path() + "/" + local;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data.value_or("");
    return path;
  }

  void CheckRendition(const Kind& k, const std::string& dir, const std::string& name, const std::string& uri,
                      int width, int height, std::set<std::string>& reached);
  void CheckPictures(const Kind& k, const std::string& record_id);
  // A picture (cut to `crop`, an ffmpeg filter) is not blank and, from an
  // interlaced source, not combed; answers its luma statistics and the box
  // of its content without padding ("lavfi.bbox.w" and "h").
  std::map<std::string, double> ExpectSeen(const Kind& k, const std::string& path, const std::string& crop,
                                           const std::string& what);

  static constexpr int kTasksAtOnce = 4;
  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::unique_ptr<testing::S3TestServer> s3_;
  static inline std::unique_ptr<devstack::Devstack> peers_;
  static inline std::shared_ptr<S3Repository> repo_;
  static inline std::unique_ptr<testing::ChildProcess> worker_;
  static inline bool started_ = false;
  static inline std::vector<std::jthread> generators_;
  static inline std::mutex mu_, submit_mu_;
  static inline std::condition_variable submitted_;
  static inline std::map<std::string, Task> tasks_;
  static inline std::vector<std::pair<std::string, std::string>> outcomes_;
  testing::TempDir check_;
};

// The small renditions the worker is given (WorkerEnv), and their profile
// boxes by name.
const Resolutions kLadder = testing::SmallRenditions();
const std::map<std::string, std::pair<int, int>> kBoxes = [] {
  std::map<std::string, std::pair<int, int>> boxes;
  for (const Resolution& r : kLadder.ladder) boxes[r.Name()] = {r.Width(), r.Height()};
  return boxes;
}();

void CorpusTest::CheckRendition(const Kind& k, const std::string& dir, const std::string& name,
                                const std::string& uri, int width, int height, std::set<std::string>& reached) {
  SCOPED_TRACE(name);
  reached.insert(dir + "/" + uri);
  auto playlist = Read(dir + "/" + uri);
  ASSERT_TRUE(playlist) << uri << ": " << playlist.error().message();
  const std::string local = Fetch(dir + "/" + uri, uri);
  std::istringstream lines(*playlist);
  std::string first_segment;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    reached.insert(dir + "/" + line);
    const std::string seg = Fetch(dir + "/" + line, line);
    if (first_segment.empty()) first_segment = seg;
  }
  ASSERT_FALSE(first_segment.empty()) << *playlist;

  // Shape, size and sound of the rendition.
  auto streams = Streams(first_segment);
  ASSERT_TRUE(streams) << streams.error().message();
  json video, audio;
  for (const auto& s : *streams) (s.value("codec_type", "") == "video" ? video : audio) = s;
  ASSERT_TRUE(video.is_object()) << streams->dump();
  const Picture p = PictureOf(video);
  const bool portrait = Aspect(k) < 1;
  EXPECT_TRUE(HasShape(p.width * p.sar, p.height, Aspect(k), 0))
      << "the rendition is " << p.width << "x" << p.height << " sar " << p.sar << ", the source's display shape "
      << Aspect(k);
  auto [box_w, box_h] = kBoxes.at(name);
  if (portrait) std::swap(box_w, box_h);
  EXPECT_TRUE(p.width <= box_w + 1 && p.height <= box_h + 1 &&
              (std::abs(p.width - box_w) <= 1 || std::abs(p.height - box_h) <= 1))
      << "the rendition is " << p.width << "x" << p.height << ", not fitted to the box " << box_w << "x" << box_h;
  if (portrait) {
    EXPECT_EQ(fmt::format("{}x{}", width, height), fmt::format("{}x{}", p.width, p.height))
        << "the master playlist's RESOLUTION";
  } else {
    EXPECT_EQ(fmt::format("{}x{}", width, height), fmt::format("{}x{}", box_w, box_h))
        << "the master playlist's RESOLUTION";
  }
  EXPECT_EQ(audio.is_object(), k.audio) << "sound in the rendition: " << streams->dump();
  if (audio.is_object()) {
    EXPECT_GE(std::atoi(audio.value("sample_rate", "0").c_str()), 44100) << "sound sampled at " << audio.dump();
    EXPECT_GE(std::atoi(audio.value("bit_rate", "0").c_str()), 64000) << "sound coded at " << audio.dump();
  }

  // Decoded to its end: the times of the flash, the beep and the last frame.
  const std::string frames = check_.path() + "/" + name + "-v.txt", sound = check_.path() + "/" + name + "-a.txt",
                    bar = check_.path() + "/" + name + "-bar.txt";
  std::string graph = fmt::format(
      "[0:v:0]split[v1][v2];[v1]signalstats,metadata=print:key=lavfi.signalstats.YAVG:file={}[v];"
      "[v2]{},metadata=print:key=lavfi.signalstats.YMAX:file={}[b]",
      frames, kBarStrip, bar);
  std::string maps = "-map '[v]' -map '[b]'";
  if (audio.is_object()) {
    graph += fmt::format(
        ";[0:a:0]asetnsamples=n=441:p=0,astats=metadata=1:reset=1,"
        "ametadata=print:key=lavfi.astats.Overall.RMS_level:file={}[a]",
        sound);
    maps += " -map '[a]'";
  }
  auto decoded = RunTool("ffmpeg -v error -xerror -i " + ShellQuote(local) + " -filter_complex " + ShellQuote(graph) +
                     " " + maps + " -f null -");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, "") << "errors decoding the rendition";
  const auto v = ReadFrameValues(frames);
  ASSERT_FALSE(v.empty());
  const double start = v.front().time;
  const double duration = v.back().time - start + 1.0 / 30;
  EXPECT_NEAR(duration, k.seconds, 0.5) << "the rendition's duration";
  double flash = -1, beep = -1;
  for (const auto& f : v)
    if (f.values.count("lavfi.signalstats.YAVG") && f.values.at("lavfi.signalstats.YAVG") > 180) {
      flash = f.time - start;
      break;
    }
  if (!k.audio_only) {
    EXPECT_NEAR(flash, k.flash, 0.1) << "the flash (-1: none)";
  }
  if (audio.is_object()) {
    for (const auto& f : ReadFrameValues(sound))
      if (f.values.count("lavfi.astats.Overall.RMS_level") && f.values.at("lavfi.astats.Overall.RMS_level") > -14) {
        beep = f.time - start;
        break;
      }
    EXPECT_NEAR(beep, k.audio_only ? k.flash : flash, 0.1) << "the beep against the flash (-1: no beep)";
  }
  if (k.interlaced) {
    EXPECT_GE(Median(ReadFrameValues(bar), "lavfi.signalstats.YMAX"), kFullBar)
        << "the moving bar is blended from two fields (not deinterlaced)";
  }
}

void CorpusTest::CheckPictures(const Kind& k, const std::string& record_id) {
  // The previews, as registered: display shape, not blank.
  int previews = 0;
  for (const auto& c : peers_->state().Calls("CreatePreview", 0)) {
    if (c["request"]["preview"]["record_id"] != record_id) continue;
    SCOPED_TRACE("preview " + std::to_string(++previews));
    const json doc = json::parse(c["request"]["preview"]["preview_data"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    const std::string local = Fetch(doc.value("file_path", ""), fmt::format("preview-{}.webp", previews));
    auto streams = Streams(local);
    ASSERT_TRUE(streams && !streams->empty()) << (streams ? streams->dump() : streams.error().message());
    const Picture p = PictureOf((*streams)[0]);
    EXPECT_TRUE(HasShape(p.width * p.sar, p.height, Aspect(k), 2))
        << "the preview is " << p.width << "x" << p.height << ", the source's display shape " << Aspect(k);
    ExpectSeen(k, local, "null", "preview");
  }
  EXPECT_EQ(previews, 3) << "previews registered";

  // The first thumbnail of the first sheet: its picture, without the
  // padding, in the display shape and not blank. Audio has no sheets.
  const std::string sprites = peers_->state().Get("records", record_id).value("sprites_s3_dir", "");
  if (k.audio_only) {
    EXPECT_EQ(sprites, "") << "sprites for a source without pictures";
    return;
  }
  ASSERT_NE(sprites, "") << "no sprites";
  const std::string sheet = Fetch(sprites + "/sprite-0.webp", "sprite-0.webp");
  const auto t = ExpectSeen(k, sheet, "crop=160:90:0:0", "thumbnail");
  EXPECT_TRUE(t.count("lavfi.bbox.w") && HasShape(t.at("lavfi.bbox.w"), t.at("lavfi.bbox.h"), Aspect(k), 3))
      << "the thumbnail's picture is " << (t.count("lavfi.bbox.w") ? t.at("lavfi.bbox.w") : 0) << "x"
      << (t.count("lavfi.bbox.h") ? t.at("lavfi.bbox.h") : 0) << ", the source's display shape " << Aspect(k);
}

std::map<std::string, double> CorpusTest::ExpectSeen(const Kind& k, const std::string& path, const std::string& crop,
                                                     const std::string& what) {
  const std::string stats = check_.path() + "/picture.txt", bar = check_.path() + "/picture-bar.txt";
  auto run = RunTool(fmt::format(
      "ffmpeg -v error -i {} -filter_complex \"{},split[a][b];"
      "[a]bbox=min_val=40,signalstats,metadata=print:file={}[x];[b]{},metadata=print:file={}[y]\" "
      "-map '[x]' -map '[y]' -f null -",
      ShellQuote(path), crop, stats, kBarStrip, bar));
  EXPECT_TRUE(run) << run.error().message();
  const auto s = ReadFrameValues(stats);
  EXPECT_EQ(s.size(), 1u) << "the " << what << " is not one picture";
  if (s.size() != 1) return {};
  const auto& t = s[0].values;
  EXPECT_GE(t.at("lavfi.signalstats.YMAX") - t.at("lavfi.signalstats.YMIN"), 12)
      << "a blank " << what << " (luma " << t.at("lavfi.signalstats.YMIN") << " to " << t.at("lavfi.signalstats.YMAX")
      << ")";
  if (k.interlaced) {
    EXPECT_GE(Median(ReadFrameValues(bar), "lavfi.signalstats.YMAX"), kFullBar) << "the " << what << " is combed";
  }
  return t;
}

TEST_P(CorpusTest, Converts) {
  const Kind& k = GetParam();
  if (!Runs(k)) GTEST_SKIP() << "set CASTREL_CORPUS_LONG=1 to run it";
  ASSERT_TRUE(started_) << "no worker";
  Task t;
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(submitted_.wait_for(lock, 10min, [&] { return tasks_.count(k.name) > 0; })) << "not submitted";
    t = tasks_[k.name];
  }
  ASSERT_EQ(t.error, "") << "no source";
  const json task = Ended(t);
  ASSERT_EQ(task.value("status", ""), "job_success") << "the task failed: " << task.value("error", "");

  const std::string dir = t.key.substr(0, t.key.rfind('/'));
  const std::string master_key = dir + "/master_playlist.m3u8";
  auto master = Read(master_key);
  ASSERT_TRUE(master) << master.error().message();
  std::set<std::string> reached = {master_key, t.key};
  if (k.audio_only) reached.insert(dir + "/video.mp4");  // the sound made into a video beside it
  std::istringstream lines(*master);
  std::vector<std::string> names;
  for (std::string line, uri; std::getline(lines, line);) {
    if (const auto at = line.find("URI=\""); at != std::string::npos)  // other media the master names
      reached.insert(dir + "/" + line.substr(at + 5, line.find('"', at + 5) - at - 5));
    if (!line.starts_with("#EXT-X-STREAM-INF:")) continue;
    int w = 0, h = 0;
    const auto res = line.find("RESOLUTION=");
    ASSERT_NE(res, std::string::npos) << line;
    std::sscanf(line.c_str() + res + 11, "%dx%d", &w, &h);
    const auto name_at = line.find("NAME=");
    const std::string name = name_at == std::string::npos ? "" : line.substr(name_at + 5);
    ASSERT_TRUE(kBoxes.count(name)) << line;
    ASSERT_TRUE(std::getline(lines, uri)) << *master;
    names.push_back(name);
    CheckRendition(k, dir, name, uri, w, h, reached);
  }
  std::vector<std::string> ladder;
  for (const Resolution& r : kLadder.ladder) ladder.push_back(r.Name());
  EXPECT_EQ(names, ladder) << "the master playlist's renditions";

  // Nothing published that the master playlist does not reach.
  auto keys = repo_->ListObjects(Context::Background(), dir + "/", "records");
  ASSERT_TRUE(keys) << keys.error().message();
  std::vector<std::string> stray;
  for (const auto& key : *keys)
    if (!reached.count(key)) stray.push_back(key);
  EXPECT_EQ(stray, std::vector<std::string>{}) << "published, but not reached from the master playlist";

  CheckPictures(k, t.record_id);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CorpusTest, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
}  // namespace castrel
