// Messages: a failed probe (GetDuration, ProbeSource) or fast-start rewrite
// prints the tool's collected output on standard output (PrintToolOutput),
// where operators' log searches look for it; everything else logs through
// the task's structured logger.
#include "media/ffmpeg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "media/paths.h"
#include "ops/logging/logger.h"
#include "ops/metrics/work_metrics.h"
#include "base/process.h"
#include "ops/metrics/encodes.h"

namespace castrel {
namespace {

// The containers media is read from, as ffmpeg names its demuxers. Each
// holds its media itself: formats that open further files (playlists,
// concatenation lists, image sequences, manifests) would let a stored object
// make the tools read any local file, another task's key or plain source
// among them, and castrel would publish what they read. Camera and editor
// formats (DV, MXF), animated GIF, raw H.264/HEVC elementary streams and
// AMR, AC-3 and CAF audio read only their own bytes too: none of these
// demuxers has an option or a structure that names another file (MXF's
// external-essence packages are not followed; the IMF reader that does is
// not on the list).
constexpr std::string_view kMediaFormats =
    "mov,matroska,mp3,aac,wav,ogg,flac,aiff,mpegts,avi,flv,asf,mpeg,dv,gif,mxf,h264,hevc,amr,ac3,caf";
// What ffmpeg's log says when an input's container is not on the list.
constexpr std::string_view kNotOnWhitelist = "Format not on whitelist";

constexpr std::string_view kHlsPrefix = "ffmpeg {threads} {media_input} -i {source_file_path} -hls_flags temp_file ";
constexpr std::string_view kHlsBlock =
    "{map}{scale} -r 30 -preset veryfast -crf 23 -pix_fmt yuv420p -tune film -movflags +faststart "
    "-max_muxing_queue_size 9999 -c:a mp3{audio_floor} -c:v libx264 -maxrate {resolution_maxrate} -bufsize "
    "{resolution_bufsize} {encryption} -f hls -start_number 0 -hls_time {key_frame_sec} -hls_list_size 0 "
    "-hls_playlist_type event -force_key_frames 'expr:gte(t,n_forced*{key_frame_sec})' -hls_segment_filename "
    "{records_dir_path}/{resolution_name}/%06d.ts -hls_base_url {resolution_name}/ "
    "{records_dir_path}/{resolution_name}_record.m3u8 ";
// Fits the picture in a box and pads an odd side to even, as x264 needs;
// {before} is the filters that come first, each followed by a comma.
constexpr std::string_view kFitEvenScale =
    "-vf {before}scale=w={width}:h={height}:force_original_aspect_ratio=decrease,pad='iw+mod(iw\\,2)':'ih+mod(ih\\,2)'";
constexpr std::string_view kPreview =
    "ffmpeg -ss {video_time} {media_input} -i {source_file_path} {scale} -frames:v 1 -q:v 2 {preview_file_name} ";
constexpr std::string_view kThumbnails =
    "ffmpeg -y {media_input} -i {source_file_path} -vf '{deinterlace}fps=1/{period},{display_shape}"
    "scale={width}:{height}:force_original_aspect_ratio=decrease,pad={width}:{height}:(ow-iw)/2:(oh-ih)/2' "
    "{dest_file_path}/thumb-%04d.jpg";
// Only the frames flagged interlaced are deinterlaced, one frame out for one
// in: a progressive frame passes untouched.
constexpr std::string_view kDeinterlace = "bwdif=mode=send_frame:deint=interlaced,";
// Non-square pixels stretched to the shape they are shown in (still
// pictures keep no pixel aspect of their own), by height so that no shell
// character enters the filter.
constexpr std::string_view kDisplayShape = "scale=iw:ih/sar,setsar=1,";
// Sound below 44.1 kHz resampled up to it with the bitrate the encoder
// gives a 44.1 kHz source; at the source's own rate it would code speech
// at a few kb/s.
constexpr std::string_view kAudioFloorMono = " -ar 44100 -b:a 64k";
constexpr std::string_view kAudioFloorStereo = " -ar 44100 -b:a 128k";
constexpr std::string_view kSprites =
    "montage {source_file_path}/thumb-*.jpg -tile 5x4 -geometry {width}x{height} {dest_file_path}/sprite-%d.jpg";
constexpr std::string_view kExtractAudio =
    "ffmpeg {threads} {media_input} -i {source_file_path} -c:a pcm_s16le -ar 16000 -ac 1 -vn "
    "{output_file_path}/asr.wav";
constexpr std::string_view kAudioToVideo =
    "ffmpeg {threads} {duration} -loop 1 {picture_input} -i {background_image_path} {media_input} -i "
    "{source_file_path} -c:a aac -c:v libx264 -preset ultrafast -vf format=yuv420p -movflags +faststart {shortest} "
    "{output_file_path}/video.mp4";
constexpr std::string_view kProbe = "ffprobe -v quiet -print_format json -show_format -show_streams {media_input} ";
constexpr std::string_view kPacketTimes =
    "ffprobe -v error {media_input} -show_entries packet=pts_time,duration_time -of csv=p=0 ";
constexpr std::string_view kProbeDiagnosis = "ffprobe -v error {media_input} -i ";
// Copies the streams without encoding them again, so only the container's layout changes. There is
// no -y, so the output name has to be free when this runs; MoovAtom sees to that by renaming the
// file first.
constexpr std::string_view kFastStart =
    "ffmpeg {media_input} -i {input} -vcodec copy -acodec copy -movflags faststart {output}";
// Decodes into the null muxer, so nothing is written and only the exit status counts; -xerror
// turns a decoding error into a failed run.
constexpr std::string_view kCheckPicture = "ffmpeg -v error -xerror {picture_input} -i {picture} -frames:v 1 -f null -";

using Values = std::map<std::string_view, std::string>;

// In front of every outside media input: local files only, in those
// containers.
std::string MediaInput() { return fmt::format("-protocol_whitelist file -format_whitelist {}", kMediaFormats); }

// In front of a picture input: local files only, read as the picture format
// its content was found to be (never chosen by ffmpeg from the name, which
// could select an image sequence).
std::string PictureInput(std::string_view picture_format) {
  // "png" becomes "-protocol_whitelist file -f png_pipe". The word goes into the command unquoted,
  // so it must be one of the fixed format names and not text from a task.
  return fmt::format("-protocol_whitelist file -f {}_pipe", picture_format);
}

// One pass over the template: each "{name}" with a value is replaced, and
// the inserted text is not looked at again.
std::string Substitute(std::string_view tmpl, const Values& values) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      const size_t close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        auto it = values.find(tmpl.substr(i + 1, close - i - 1));
        if (it != values.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    // Reached for ordinary text and for a brace whose name has no value: only the one character is
    // copied, and the scan goes on right behind it. With a value for "width" alone, "{x{width}"
    // first looks up "x{width", finds nothing, copies "{x", and then still replaces "{width}". A
    // misspelt placeholder thus stays visible in the command.
    out.push_back(tmpl[i++]);
  }
  return out;
}

std::string FitEvenScale(int width, int height, std::string_view before = "") {
  return Substitute(kFitEvenScale, {{"before", std::string(before)},
                                    {"width", std::to_string(width)},
                                    {"height", std::to_string(height)}});
}

std::string_view DeinterlaceFilter(const SourceShape& shape) { return shape.interlaced ? kDeinterlace : ""; }
std::string_view DisplayShapeFilter(const SourceShape& shape) { return shape.SquarePixels() ? "" : kDisplayShape; }

// The streams a rendition takes, when the source holds others too.
std::string StreamMap(const SourceShape& shape) {
  if (!shape.map_video) return "";
  std::string map = fmt::format("-map 0:{} ", *shape.map_video);
  if (shape.map_audio) map += fmt::format("-map 0:{} ", *shape.map_audio);
  return map;
}

std::string_view AudioFloor(const SourceShape& shape) {
  if (!shape.LowAudioRate()) return "";
  return shape.audio_channels > 1 ? kAudioFloorStereo : kAudioFloorMono;
}

// What ffmpeg's scale filter does with force_original_aspect_ratio=decrease:
// each side the other's rescaled by the source's ratio, rounded to nearest,
// capped by the box.
PictureSize FitInto(int box_width, int box_height, int width, int height) {
  auto rescale = [](long long a, long long b, long long c) { return static_cast<int>((a * b + c / 2) / c); };
  // A side rounded to nothing still keeps one pixel.
  return {std::max(1, std::min(box_width, rescale(box_height, width, height))),
          std::max(1, std::min(box_height, rescale(box_width, height, width)))};
}

// Keeps tool output of many lines on a single line of standard output. Each CR and LF becomes its
// own blank, so the length does not change.
std::string OneLine(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// A failed tool's line (its collected output, made one line) on standard
// output, flushed so that it sits among the log lines in order.
void PrintToolOutput(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

Error JsonTypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Error::Format("json: cannot unmarshal {} into Go struct field FfprobeOutput.format.{} of type {}",
                       v.type_name(), key, want);
}

// An absent key or a null leaves `out` as it was, so the field keeps its default; only a value of
// another type is an error.
Error GetText(const nlohmann::json& f, const char* key, std::string& out) {
  auto it = f.find(key);
  if (it == f.end() || it->is_null()) return {};
  if (!it->is_string()) return JsonTypeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

// Stricter than "is a number": 2 is accepted, while 2.0 is a floating-point value in JSON and
// fails.
Error GetInt(const nlohmann::json& f, const char* key, long long& out) {
  auto it = f.find(key);
  if (it == f.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return JsonTypeError(key, *it, "int");
  out = it->get<long long>();
  return {};
}

// A decimal number carried as JSON text.
Error GetQuotedFloat(const nlohmann::json& f, const char* key, double& out) {
  auto it = f.find(key);
  if (it == f.end() || it->is_null()) return {};
  if (!it->is_string())
    return Error::Format("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into float64");
  const std::string text = it->get<std::string>();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // strtod is more lenient than wanted, so each clause closes one gap: `end` catches trailing text
  // ("12.48s"), ERANGE values out of range, isfinite "inf" and "nan", and the last clause leading
  // white space, which strtod skips. The empty test must come first, as front() on an empty string
  // is undefined.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v) ||
      std::isspace(static_cast<unsigned char>(text.front())))
    return Error::Format("json: invalid use of ,string struct tag, trying to unmarshal {:?} into float64", text);
  out = v;
  return {};
}

// "exit status N" and nothing more.
bool IsExitStatusOnly(const Error& e) {
  constexpr std::string_view kExit = "exit status ";
  const std::string& m = e.message();
  return m.size() > kExit.size() && m.starts_with(kExit) &&
         m.find_first_not_of("0123456789", kExit.size()) == std::string::npos;
}

}  // namespace

std::string ThreadOption(int max_threads_count) {
  return max_threads_count != 0 ? fmt::format("-threads {}", max_threads_count) : "";
}

// Fractions of a second are dropped and a negative time counts as zero. 90061 seconds give
// "25:01:01", or "01:01:01" with wrap_hours.
std::string ClockText(std::chrono::nanoseconds d, bool wrap_hours) {
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  long long hours = secs / 3600;
  if (wrap_hours) hours %= 24;
  return fmt::format("{:02d}:{:02d}:{:02d}", hours, (secs / 60) % 60, secs % 60);
}

PictureSize RenditionBox(const Resolution& profile, const SourceShape& shape) {
  if (shape.Portrait()) return {profile.Height(), profile.Width()};
  return {profile.Width(), profile.Height()};
}

PictureSize RenditionSize(const Resolution& profile, const SourceShape& shape) {
  const PictureSize box = RenditionBox(profile, shape);
  if (!shape.Portrait()) return box;
  const PictureSize fit = FitInto(box.width, box.height, shape.width, shape.height);
  return {fit.width + fit.width % 2, fit.height + fit.height % 2};
}

std::string ConvertToHlsCommand(const std::string& key_info_path, const std::string& source_path,
                                const std::string& output_dir, const std::vector<Resolution>& profiles,
                                int max_threads_count, const SourceShape& shape) {
  const std::string encryption = key_info_path.empty() ? "" : "-hls_key_info_file " + ShellQuote(key_info_path);
  std::string cmd = Substitute(kHlsPrefix, {{"threads", ThreadOption(max_threads_count)},
                                            {"media_input", MediaInput()},
                                            {"source_file_path", ShellQuote(source_path)}});
  for (const auto& r : profiles) {
    const PictureSize box = RenditionBox(r, shape);
    cmd += Substitute(kHlsBlock, {{"map", StreamMap(shape)},
                                  {"scale", FitEvenScale(box.width, box.height, DeinterlaceFilter(shape))},
                                  {"audio_floor", std::string(AudioFloor(shape))},
                                  {"resolution_maxrate", r.MaxRate()},
                                  {"resolution_bufsize", r.Bufsize()},
                                  {"key_frame_sec", "10"},
                                  {"resolution_name", r.Name()},
                                  {"records_dir_path", ShellQuote(output_dir)},
                                  {"encryption", encryption}});
  }
  cmd.pop_back();
  return cmd;
}

std::string CreatePreviewCommand(const std::string& source_path, const std::string& preview_path,
                                 std::chrono::nanoseconds offset, const SourceShape& shape) {
  const std::string before = std::string(DeinterlaceFilter(shape)) + std::string(DisplayShapeFilter(shape));
  return Substitute(kPreview, {{"video_time", ClockText(offset, true)},
                               {"media_input", MediaInput()},
                               {"source_file_path", ShellQuote(source_path)},
                               {"scale", FitEvenScale(640, 360, before)},
                               {"preview_file_name", ShellQuote(preview_path)}});
}

std::string CreateAccuratePreviewCommand(const std::string& source_path, const std::string& preview_path,
                                         std::chrono::nanoseconds offset, const SourceShape& shape) {
  // Built from the fast grab, so both always fit the picture the same way:
  // its seek option moves from before the input to after it.
  std::string cmd = CreatePreviewCommand(source_path, preview_path, offset, shape);
  const std::string seek = "-ss " + ClockText(offset, true) + " ";
  const std::string input = "-i " + ShellQuote(source_path) + " ";
  if (const size_t at = cmd.find(seek); at != std::string::npos) cmd.erase(at, seek.size());
  if (const size_t at = cmd.find(input); at != std::string::npos) cmd.insert(at + input.size(), seek);
  return cmd;
}

std::string CreateThumbnailsCommand(const std::string& source_path, const std::string& dest_dir, int period_seconds,
                                    int width, int height, const SourceShape& shape) {
  return Substitute(kThumbnails, {{"media_input", MediaInput()},
                                  {"deinterlace", std::string(DeinterlaceFilter(shape))},
                                  {"display_shape", std::string(DisplayShapeFilter(shape))},
                                  {"source_file_path", ShellQuote(source_path)},
                                  {"period", std::to_string(period_seconds)},
                                  {"width", std::to_string(width)},
                                  {"height", std::to_string(height)},
                                  {"dest_file_path", ShellQuote(dest_dir)}});
}

// Needs the files of CreateThumbnailsCommand to exist in thumbnail_dir. Pass the same width and
// height as there, or montage resizes the tiles.
std::string CreateSpritesCommand(const std::string& thumbnail_dir, const std::string& dest_dir, int width,
                                 int height) {
  return Substitute(kSprites, {{"source_file_path", ShellQuote(thumbnail_dir)},
                               {"width", std::to_string(width)},
                               {"height", std::to_string(height)},
                               {"dest_file_path", ShellQuote(dest_dir)}});
}

std::string ExtractAudio(const std::string& source_path, const std::string& output_dir, int max_threads_count) {
  return Substitute(kExtractAudio, {{"threads", ThreadOption(max_threads_count)},
                                    {"media_input", MediaInput()},
                                    {"source_file_path", ShellQuote(source_path)},
                                    {"output_file_path", ShellQuote(output_dir)}});
}

std::string AudioToMP4CommandText(const std::string& source_path, const std::string& background_path,
                                  std::string_view picture_format, int max_threads_count,
                                  std::optional<std::chrono::nanoseconds> duration) {
  // Hours are not wrapped because this is a length: 25 hours must read "25:00:00", where wrapping
  // would cut the picture to one hour. The result lands beside the source, as video.mp4.
  return Substitute(kAudioToVideo, {{"threads", ThreadOption(max_threads_count)},
                                    {"duration", duration ? "-t " + ClockText(*duration, false) : ""},
                                    {"shortest", duration ? "" : "-shortest"},
                                    {"picture_input", PictureInput(picture_format)},
                                    {"media_input", MediaInput()},
                                    {"background_image_path", ShellQuote(background_path)},
                                    {"source_file_path", ShellQuote(source_path)},
                                    {"output_file_path", ShellQuote(DirPath(source_path))}});
}

std::string ConvertAudioToMP4Command(const Context& ctx, const std::string& source_path,
                                     const std::string& background_path, std::string_view picture_format,
                                     int max_threads_count) {
  // A failed probe is not passed on as an error. It only selects the form that ends with the
  // shortest input, so a real fault of the source shows when the command runs.
  auto d = GetDuration(ctx, source_path);
  return AudioToMP4CommandText(source_path, background_path, picture_format, max_threads_count,
                               d ? std::optional(*d) : std::nullopt);
}

std::string CheckPictureCommand(const std::string& picture_path, std::string_view picture_format) {
  return Substitute(kCheckPicture,
                    {{"picture_input", PictureInput(picture_format)}, {"picture", ShellQuote(picture_path)}});
}

std::string FastStartCommand(const std::string& input_path, const std::string& output_path) {
  return Substitute(kFastStart, {{"media_input", MediaInput()},
                                 {"input", ShellQuote(input_path)},
                                 {"output", ShellQuote(output_path)}});
}

std::string ProbeCommand(const std::string& path) {
  return Substitute(kProbe, {{"media_input", MediaInput()}}) + ShellQuote(path);
}

std::string ProbeDiagnosisCommand(const std::string& path) {
  return Substitute(kProbeDiagnosis, {{"media_input", MediaInput()}}) + ShellQuote(path);
}

// An empty result means the errors do not speak of a refused container, and the caller then
// reports the run's own error.
Error RefusedMediaError(std::string_view tool_errors, const Error& run_error) {
  const size_t at = tool_errors.find(kNotOnWhitelist);
  if (at == std::string_view::npos) return {};
  // The line reads "[<demuxer> @ 0x...] Format not on whitelist '...'".
  std::string_view line = tool_errors.substr(0, at);
  line.remove_prefix(line.rfind('\n') + 1);  // npos + 1: the whole text is the line
  std::string name = "unknown";
  // For "[hls @ 0x1] Format not on whitelist" the blank before "@" is at position 4, so the
  // substring from 1 with length 3 is "hls". A line of another shape keeps "unknown" and is still
  // reported as refused.
  if (line.starts_with("[") && line.find(" @ ") != std::string_view::npos)
    name = std::string(line.substr(1, line.find(" @ ") - 1));
  return Error::WithCause(fmt::format("{}: {} (accepted: {})", kRefusedMedia, name, kMediaFormats), run_error);
}

// Recognition rests on the start of the message alone, so putting any text in front of a refusal
// makes it look like an ordinary error to ProbeFailure.
bool IsRefusedMedia(const Error& e) { return e.message().starts_with(kRefusedMedia); }

Error ProbeFailure(const Error& before, const Error& after) { return IsRefusedMedia(before) ? before : after; }

// Follows Go's JSON decoding rules: a document that is just null gives an empty result, unknown
// keys are ignored, and a declared key of the wrong type fails the whole parse.
Result<FfprobeOutput> ParseFfprobeOutput(std::string_view json_text) {
  auto parsed = ParseJson(json_text);
  if (!parsed) return Failf("invalid character in probe output: not a JSON document");
  const nlohmann::json& j = *parsed;
  FfprobeOutput out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into Go value of type FfprobeOutput", j.type_name());
  // Kept as text and not checked, so a "streams" of any type passes; an explicit null is stored as
  // "null", unlike an absent key.
  if (auto it = j.find("streams"); it != j.end()) out.streams = it->dump();
  auto fit = j.find("format");
  if (fit == j.end() || fit->is_null()) return out;
  if (!fit->is_object())
    return Failf("json: cannot unmarshal {} into Go struct field FfprobeOutput.format of type Format",
                 fit->type_name());
  const auto& f = *fit;
  FfprobeFormat& format = out.format;
  // The braced list runs all the getters, in the order written, before the loop starts. Each fills
  // its field directly, and the loop then returns the first error in that order.
  for (Error e :
       {GetText(f, "filename", format.filename), GetInt(f, "nb_streams", format.nb_streams),
        GetInt(f, "nb_programs", format.nb_programs), GetText(f, "format_name", format.format_name),
        GetText(f, "format_long_name", format.format_long_name), GetQuotedFloat(f, "start_time", format.start_time),
        GetQuotedFloat(f, "duration", format.duration), GetText(f, "size", format.size),
        GetText(f, "bit_rate", format.bit_rate), GetInt(f, "probe_score", format.probe_score)})
    if (e) return Fail(e);
  return out;
}

bool IsToolCauseLine(std::string_view line) {
  // Words of the tools' error and warning messages ("moov atom not found",
  // "Invalid data found when processing input", "dtx mode is not
  // implemented", "Corrupt bitstream", "Error while decoding stream").
  static constexpr std::string_view kWords[] = {
      "error",      "invalid",   "corrupt",   "not found",       "failed",    "not implemented",
      "unsupported", "not supported", "could not", "cannot",     "can't",     "no such",
      "does not contain", "warning", "missing", "truncated",     "mismatch",  "illegal",
      "overread",   "out of range", "too large", "non-existing", "unknown",   "no frame",
      "nothing was encoded", "already exists",
  };
  const std::string lower = AsciiLower(line);
  for (std::string_view w : kWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::string ToolCauseText(std::string_view line) {
  // "[libx264 @ 0x563b5cc522c0] [Eval @ 0x7fffe28b6610] ..." → "[libx264] [Eval] ...": the
  // addresses differ on every run.
  std::string text(line);
  for (size_t at; (at = text.find(" @ 0x")) != std::string::npos;) {
    const size_t end = text.find_first_not_of("0123456789abcdefABCDEF", at + 5);
    text.erase(at, (end == std::string::npos ? text.size() : end) - at);
  }
  // A path the tool names (its input or output) is a local path of the
  // task: only its last element says anything to the task's reader.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = std::min(text.find_first_of(" '\"", i), text.size());
    std::string_view word = std::string_view(text).substr(i, end - i);
    if (const size_t slash = word.rfind('/'); slash != std::string_view::npos && slash + 1 < word.size())
      word.remove_prefix(slash + 1);
    out += word;
    if (end < text.size()) out.push_back(text[end]);
    i = end + 1;
  }
  return out;
}

CommandResult RunMediaCommand(const Context& ctx, std::string_view kind, const std::string& command,
                              CommandOptions options, const std::string& diagnosis) {
  const auto begin = std::chrono::steady_clock::now();
  if (!options.pick_error_line) options.pick_error_line = IsToolCauseLine;
  CommandResult run = RunCommand(ctx, command, options);
  ObserveMediaCommand(kind, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  if (!run.err) return run;
  if (!diagnosis.empty()) {
    CommandResult diag = RunCommand(ctx.WithTimeout(std::chrono::seconds(30)), diagnosis,
                                    {.collect_output = false, .pick_error_line = IsToolCauseLine});
    run.error_tail = std::move(diag.error_tail);
    run.error_lines = std::move(diag.error_lines);
  }
  std::string error_lines;
  for (const auto& line : run.error_lines) error_lines += (error_lines.empty() ? "" : "\n") + line;
  LoggerFromContext(ctx)->Error("media command failed", {{"command", command},
                                                         {"kind", std::string(kind)},
                                                         ErrField(run.err),
                                                         {"stderr", run.error_tail},
                                                         {"stderr_errors", error_lines}});
  // A bare exit status says nothing of the cause: the tool's first error
  // line follows it.
  if (!run.error_lines.empty() && IsExitStatusOnly(run.err))
    run.err = Error::WithCause(fmt::format("{}: {}", run.err.message(), ToolCauseText(run.error_lines.front())),
                               run.err);
  return run;
}

bool EncodeProgress::Feed(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  if (line.substr(0, eq) != "out_time_us") return false;
  const std::string_view value = line.substr(eq + 1);
  long long n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n <= encoded_.count()) return false;
  encoded_ = std::chrono::microseconds(n);
  return true;
}

EncodeWatch EncodeWatch::For(const Application& app, std::string task_id, std::string step,
                             std::optional<std::chrono::nanoseconds> source_duration) {
  return {app.encoder_stall_timeout, std::move(task_id), std::move(step), source_duration};
}

CommandResult RunEncoder(const Context& ctx, const std::string& command, const EncodeWatch& watch) {
  constexpr std::string_view kTool = "ffmpeg ";
  std::string text = command;
  if (text.starts_with(kTool)) text.insert(kTool.size(), "-progress pipe:3 ");
  std::optional<double> source_seconds;
  if (watch.source_duration) source_seconds = std::chrono::duration<double>(*watch.source_duration).count();
  RunningEncode row(watch.task_id, watch.step, source_seconds);
  EncodeProgress progress;
  auto newest = std::filesystem::file_time_type::min();
  auto output_moved = [&, dir = watch.output_dir] {
    const auto seen = newest;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code gone;  // a segment may be uploaded and removed meanwhile
      const auto written = it->last_write_time(gone);
      if (!gone && written > newest) newest = written;
    }
    return newest > seen;
  };
  if (!watch.output_dir.empty()) (void)output_moved();  // what is there already is no progress of this run
  return RunMediaCommand(ctx, watch.step, text,
                         {.collect_output = false,
                          .on_progress =
                              [&](std::string_view line) {
                                if (!progress.Feed(line)) return false;
                                row.SetEncodedSeconds(std::chrono::duration<double>(progress.encoded()).count());
                                return true;
                              },
                          .stall_timeout = watch.stall_timeout,
                          .output_moved = watch.output_dir.empty() ? std::function<bool()>() : output_moved});
}

namespace {

// A stream's duration as its JSON text gives it: "4.066667", or a Matroska
// tag "HH:MM:SS.fraction"; 0 when it is neither.
double StreamDurationText(const std::string& text) {
  double h = 0, m = 0, sec = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%lf:%lf:%lf%c", &h, &m, &sec, &tail) == 3) return h * 3600 + m * 60 + sec;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(v) ? v : 0;
}

nlohmann::json StreamsOf(const FfprobeOutput& probe) {
  if (probe.streams.empty()) return nlohmann::json::array();
  auto parsed = ParseJson(probe.streams);
  return parsed && parsed->is_array() ? *parsed : nlohmann::json::array();
}

std::string TextAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool HasStream(const FfprobeOutput& probe, std::string_view type, bool skip_attached_pictures) {
  for (const auto& s : StreamsOf(probe)) {
    if (!s.is_object() || TextAt(s, "codec_type") != type) continue;
    if (skip_attached_pictures) {
      auto d = s.find("disposition");
      if (d != s.end() && d->is_object() && d->value("attached_pic", 0) == 1) continue;
    }
    return true;
  }
  return false;
}

// The packet pass reads the whole file without decoding it; it is bounded in
// time and in what it prints (a packet is a line of some 20 bytes).
constexpr auto kPacketPassTimeout = std::chrono::minutes(2);

}  // namespace

double LongestStreamSeconds(const FfprobeOutput& probe) {
  double longest = 0;
  for (const auto& s : StreamsOf(probe)) {
    if (!s.is_object()) continue;
    longest = std::max(longest, StreamDurationText(TextAt(s, "duration")));
    if (auto tags = s.find("tags"); tags != s.end() && tags->is_object())
      for (const char* key : {"DURATION", "duration"}) longest = std::max(longest, StreamDurationText(TextAt(*tags, key)));
  }
  return longest;
}

bool HasVideoStream(const FfprobeOutput& probe) { return HasStream(probe, "video", true); }
bool HasAudioStream(const FfprobeOutput& probe) { return HasStream(probe, "audio", false); }

std::string PacketTimesCommand(const std::string& path) {
  return Substitute(kPacketTimes, {{"media_input", MediaInput()}}) + ShellQuote(path);
}

double PacketSpanSeconds(std::string_view packet_times) {
  double first = 0, last = 0, untimed = 0;
  bool timed = false;
  while (!packet_times.empty()) {
    const size_t nl = packet_times.find('\n');
    const std::string line(packet_times.substr(0, nl));
    packet_times.remove_prefix(nl == std::string_view::npos ? packet_times.size() : nl + 1);
    // "pts_time,duration_time", perhaps followed by more fields.
    const size_t comma = line.find(',');
    if (comma == std::string::npos || comma == 0) continue;
    const std::string pts_text = line.substr(0, comma);
    const double duration = StreamDurationText(line.substr(comma + 1, line.find(',', comma + 1) - comma - 1));
    // A raw stream (H.264, HEVC) times no packet ("N/A"): its packets'
    // durations add up instead.
    if (pts_text == "N/A") {
      untimed += duration;
      continue;
    }
    const double pts = StreamDurationText(pts_text);
    first = timed ? std::min(first, pts) : pts;
    last = timed ? std::max(last, pts + duration) : pts + duration;
    timed = true;
  }
  return timed ? last - first : untimed;
}

Result<SourceProbe> ProbeSource(const Context& ctx, const std::string& path) {
  CommandResult run = RunMediaCommand(ctx, "probe", ProbeCommand(path), {}, ProbeDiagnosisCommand(path));
  if (run.err) {
    PrintToolOutput(OneLine(run.output));
    if (Error refused = RefusedMediaError(run.error_tail, run.err)) return Fail(refused);
    return Fail(run.err);
  }
  auto probe = ParseFfprobeOutput(run.output);
  if (!probe) {
    PrintToolOutput(OneLine(run.output));
    return Fail(probe.error());
  }
  SourceProbe out{probe->format.duration, HasVideoStream(*probe), HasAudioStream(*probe), std::move(run.output)};
  // A file written live or to a pipe (browser recordings, piped Matroska or
  // fragmented MP4) has no duration in its header.
  if (out.seconds <= 0) out.seconds = LongestStreamSeconds(*probe);
  if (out.seconds <= 0 && (out.video || out.audio)) {
    CommandResult packets =
        RunMediaCommand(ctx.WithTimeout(kPacketPassTimeout), "probe", PacketTimesCommand(path), {.max_output = 16 << 20});
    if (packets.err) return Fail(packets.err);
    out.seconds = PacketSpanSeconds(packets.output);
  }
  return out;
}

Result<std::chrono::nanoseconds> WholeSeconds(const SourceProbe& probe) {
  const double whole = std::trunc(probe.seconds);
  if (whole < 1) return Failf("Empty file duration");
  return std::chrono::seconds(static_cast<long long>(whole));
}

Result<std::chrono::nanoseconds> GetDuration(const Context& ctx, const std::string& path) {
  auto probe = ProbeSource(ctx, path);
  if (!probe) return Fail(probe.error());
  return WholeSeconds(*probe);
}

std::string MasterPlaylistText(const std::vector<Resolution>& profiles, const SourceShape& shape) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
  for (const auto& r : profiles) {
    const PictureSize size = RenditionSize(r, shape);
    text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},RESOLUTION={}x{},NAME={}\n", r.Bandwidth(), size.width,
                        size.height, r.Name());
    text += fmt::format("{}_record.m3u8\n", r.Name());
    text += "\n";
  }
  return text;
}

Error CreateMasterPlaylist(const std::string& dir, const std::vector<Resolution>& profiles,
                           const SourceShape& shape) {
  if (Error e = MakeDirectories(dir)) return e;
  return WriteFile(JoinPath({dir, "master_playlist.m3u8"}), MasterPlaylistText(profiles, shape));
}

std::string MoovAtomTempName(const std::string& path) {
  // Built from the file's own name so the original never leaves its
  // directory (a "video" or "source" in a parent directory's name must not
  // point the temporary name somewhere else).
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // "video.mp4" becomes "video2.mp4", "source.mov" becomes "source2.mov" and "talk.mp4" becomes
  // "moov2-talk.mp4". The test asks for "video." with its dot, so "video_1.mp4" falls through to
  // the last case.
  if (base.find("video.") != std::string::npos) {
    base.replace(base.find("video"), 5, "video2");
  } else if (auto pos = base.find("source"); pos != std::string::npos) {
    base.replace(pos, 6, "source2");
  } else {
    // Neither name: reading and writing one file would destroy it.
    base = "moov2-" + base;
  }
  return dir + base;
}

Error MoovAtom(const Context& ctx, const std::string& path) {
  const std::string temp = MoovAtomTempName(path);
  if (Error e = RenameFile(path, temp)) {
    // The original has not moved: it is only not rewritten.
    LoggerFromContext(ctx)->Error(fmt::format("fast-start rewrite skipped: {}", e.message()));
    return {};
  }
  CommandResult run = RunMediaCommand(ctx, "faststart", FastStartCommand(temp, path));
  if (run.err) {
    PrintToolOutput(OneLine(run.output) + " " + run.err.message());
    // Until it is back, the temporary file is the only copy of the original.
    if (Error e = RenameFile(temp, path))
      return Error::Wrap(fmt::format("the original of {} stays at {}", path, temp), e);
  }
  std::error_code ec;
  std::filesystem::remove(temp, ec);  // after a rewrite: a leftover goes with the task's directories
  return {};
}

}  // namespace castrel
