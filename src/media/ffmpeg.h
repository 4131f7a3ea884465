// The media-tool commands (ffmpeg, ffprobe, montage), the duration probe,
// the HLS master playlist and the fast-start rewrite.
//
// Commands are built by one pass of placeholder replacement over fixed
// templates; numbers and fixed option texts go in as they are, every path
// goes in through ShellQuote. Inserted text is never scanned again, so a path
// that itself contains "{...}" cannot pull in another value.
//
// Every input that comes from outside is read as a local file only, in a
// container that holds its media itself (media: mov/mp4/m4a, matroska/webm,
// mp3, aac, wav, ogg, flac, aiff, mpegts, avi, flv, asf, mpeg, dv, gif, mxf,
// raw h264 and hevc, amr, ac3, caf; pictures: png, jpeg or webp, chosen by
// content). Playlists, concatenation lists, image
// sequences and the like are refused: they would make the tools read other
// local files (another task's key or plain source) for castrel to publish.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "config/config.h"
#include "media/source_shape.h"

namespace castrel {

// "-threads N", or "" for 0 (the blanks around the placeholder stay).
std::string ThreadOption(int max_threads_count);

// Whole seconds as "HH:MM:SS"; hours modulo 24 when wrap_hours (a time of
// day), otherwise unlimited.
std::string ClockText(std::chrono::nanoseconds d, bool wrap_hours);

struct PictureSize {
  int width = 0;
  int height = 0;
};
// The box a rendition's picture is fitted into: the profile's, turned on
// its side for a portrait source so that the rendition keeps the profile's
// shorter side.
PictureSize RenditionBox(const Resolution& profile, const SourceShape& shape);
// The size the master playlist gives a rendition: the profile's own for a
// landscape source; for a portrait one the picture's real size, the source
// fitted into the turned box as ffmpeg's scale filter rounds, padded to
// even sides.
PictureSize RenditionSize(const Resolution& profile, const SourceShape& shape);

// The shape picks the variants a source needs: the turned box, a
// deinterlacer, the stream map, the audio floor (renditions); a
// deinterlacer and the display shape (preview, thumbnails). A default shape
// gives the ordinary texts.
std::string ConvertToHlsCommand(const std::string& key_info_path, const std::string& source_path,
                                const std::string& output_dir, const std::vector<Resolution>& profiles,
                                int max_threads_count, const SourceShape& shape = {});
std::string CreatePreviewCommand(const std::string& source_path, const std::string& preview_path,
                                 std::chrono::nanoseconds offset, const SourceShape& shape = {});
// The same grab with the seek after the input: the tool decodes from the
// start up to the time instead of jumping to the key frame before it, so a
// source without an index and with few key frames (MPEG-TS or MPEG-PS with
// a long GOP) still gives the frame there. Slower; for a retry only.
std::string CreateAccuratePreviewCommand(const std::string& source_path, const std::string& preview_path,
                                         std::chrono::nanoseconds offset, const SourceShape& shape = {});
std::string CreateThumbnailsCommand(const std::string& source_path, const std::string& dest_dir, int period_seconds,
                                    int width, int height, const SourceShape& shape = {});
std::string CreateSpritesCommand(const std::string& thumbnail_dir, const std::string& dest_dir, int width,
                                 int height);
std::string ExtractAudio(const std::string& source_path, const std::string& output_dir, int max_threads_count);
// Probes the source first: a known duration bounds the output ("-t"), an
// unknown one ends it with the shortest input.
std::string ConvertAudioToMP4Command(const Context& ctx, const std::string& source_path,
                                     const std::string& background_path, std::string_view picture_format,
                                     int max_threads_count);
// The same text from an already known probe result. picture_format is the
// background's format as PictureFormat found it ("png", "jpeg", "webp").
std::string AudioToMP4CommandText(const std::string& source_path, const std::string& background_path,
                                  std::string_view picture_format, int max_threads_count,
                                  std::optional<std::chrono::nanoseconds> duration);
// Decodes one frame of a picture, failing on the first decoding error. The
// audio-to-video command loops its picture input and, given one that cannot
// be decoded, runs without end; this check comes first.
std::string CheckPictureCommand(const std::string& picture_path, std::string_view picture_format);
std::string FastStartCommand(const std::string& input_path, const std::string& output_path);
std::string ProbeCommand(const std::string& path);
// The same read with the tool's errors shown, for the log line of a failure.
std::string ProbeDiagnosisCommand(const std::string& path);

// The start of the error of a media file in a container castrel does not
// read; the full text names the container and the accepted ones.
inline constexpr std::string_view kRefusedMedia = "media format not accepted";
// That error, when the tool's errors say the input's container was refused;
// no error otherwise. The tool's own error stays its cause.
Error RefusedMediaError(std::string_view tool_errors, const Error& run_error);
bool IsRefusedMedia(const Error& e);
// What to report for a source that could be probed neither as stored
// (`before`) nor after its decryption (`after`): a refused container's own
// refusal, as the content was recognised and so was never encrypted data
// (its "decryption" only made noise of it); otherwise the later probe's
// error.
Error ProbeFailure(const Error& before, const Error& after);

// Runs one media tool command of a task. Its wall time is observed under
// `kind` (a fixed word such as "hls" or "probe", never task text); when it
// fails, the command and the last lines of the tool's standard error go to
// the context's logger at error level, so that a corrupt source leaves a
// line an operator can act on. A command whose own error output is silenced
// (the duration probe) names `diagnosis`: the same read with errors shown,
// run only after a failure, whose error lines then stand in the result's
// error_tail. Otherwise the result is RunCommand's, unchanged.
// The lines of the tool's whole standard error that tell of an error or a
// warning are kept in error_lines and logged with the tail; when the run's
// error is only "exit status N", the first of them follows it in the error
// ("exit status 1: [mov,mp4,m4a,3gp,3g2,mj2] moov atom not found"), the
// exit status kept as its cause.
CommandResult RunMediaCommand(const Context& ctx, std::string_view kind, const std::string& command,
                              CommandOptions options = {}, const std::string& diagnosis = {});
// Whether a line of the tools' standard error tells of an error or a warning.
bool IsToolCauseLine(std::string_view line);
// Such a line as a task's error may carry it: without the varying address
// of its "[demuxer @ 0x...]" prefix, and every path it names cut to its last
// element (a task's local paths never reach its error).
std::string ToolCauseText(std::string_view line);

// What ffprobe prints with -print_format json -show_format -show_streams.
struct FfprobeFormat {
  std::string filename;
  long long nb_streams = 0;
  long long nb_programs = 0;
  std::string format_name;
  std::string format_long_name;
  double start_time = 0;  // JSON text such as "0.000000"
  double duration = 0;    // JSON text such as "12.480000"
  std::string size;
  std::string bit_rate;
  long long probe_score = 0;
};
struct FfprobeOutput {
  std::string streams;  // the "streams" value as compact JSON text; "" when absent
  FfprobeFormat format;
};
// Absent keys and nulls stay zero; a wrong type in a declared key fails.
Result<FfprobeOutput> ParseFfprobeOutput(std::string_view json_text);

// What a source holds, as one probe (and, for a source whose container
// names no duration, one more bounded pass over its packets) found it.
struct SourceProbe {
  // The container's duration; without one the longest stream's, else the
  // end of the last packet. 0 when nothing in the source plays.
  double seconds = 0;
  bool video = false;  // a video stream that is not an attached (cover) picture
  bool audio = false;
  // The probe's JSON as the tool printed it: the size check and the shape
  // read it too, so one run of the tool serves the whole start of a task.
  std::string output;
};
// Fails as GetDuration does, but for the duration test.
Result<SourceProbe> ProbeSource(const Context& ctx, const std::string& path);
// Its duration in whole seconds; "Empty file duration" below one second.
Result<std::chrono::nanoseconds> WholeSeconds(const SourceProbe& probe);

// The longest duration the streams of a probe name ("duration", or a
// Matroska "DURATION" tag such as "00:00:05.020000000"); 0 for none.
double LongestStreamSeconds(const FfprobeOutput& probe);
// Whether the probe shows a video stream that is not an attached picture,
// and an audio stream.
bool HasVideoStream(const FfprobeOutput& probe);
bool HasAudioStream(const FfprobeOutput& probe);
// The packet pass: each packet's time and duration as "pts_time,duration_time".
std::string PacketTimesCommand(const std::string& path);
// The time from the first packet to the end of the last one in that pass's
// output; 0 when it holds no timed packet.
double PacketSpanSeconds(std::string_view packet_times);

// The source's duration in whole seconds (the container's, else the longest
// stream's, else the packets' span). Fails with the run's error (the
// refused-media error when the container is refused), the decoding error,
// or "Empty file duration" below one second.
Result<std::chrono::nanoseconds> GetDuration(const Context& ctx, const std::string& path);

// ffmpeg's progress report ("-progress"): blocks of "key=value" lines.
class EncodeProgress {
 public:
  // Takes one line; true when the encode moved forward: the output's time
  // (out_time) grew. Frames and bytes alone are no measure (a sparse source
  // gives few frames for hours of output). Values that are not numbers
  // ("N/A" before the first frame) move nothing.
  bool Feed(std::string_view line);
  // The time of the source encoded so far.
  std::chrono::microseconds encoded() const { return encoded_; }

 private:
  std::chrono::microseconds encoded_{0};
};

// How an ffmpeg run is watched.
struct EncodeWatch {
  std::chrono::nanoseconds stall_timeout{};  // no progress for this long kills the run; 0: no limit
  std::string task_id{};                      // the run's labels on /metrics
  std::string step{};
  std::optional<std::chrono::nanoseconds> source_duration{};
  // Where the run writes: a file there written since the last look counts
  // as progress too, as the report can be silent for long while output is
  // written (a sparse source's frames repeated at the output's rate).
  std::string output_dir{};

  static EncodeWatch For(const Application& app, std::string task_id, std::string step,
                         std::optional<std::chrono::nanoseconds> source_duration = {});
};

// Runs an ffmpeg command (text starting with "ffmpeg ") with its progress
// report on a pipe of its own, its standard output discarded: the run is
// killed when the report has not moved for watch.stall_timeout ("stalled:
// no progress for ..."), and its progress is on /metrics while it runs.
CommandResult RunEncoder(const Context& ctx, const std::string& command, const EncodeWatch& watch);

// Writes <dir>/master_playlist.m3u8 listing the profiles in order, each
// with its RenditionSize.
Error CreateMasterPlaylist(const std::string& dir, const std::vector<Resolution>& profiles,
                           const SourceShape& shape = {});
std::string MasterPlaylistText(const std::vector<Resolution>& profiles, const SourceShape& shape = {});

// Rewrites an MP4-family file with its index in front. A rewrite that fails
// puts the original back and reports nothing (the caller goes on with it).
// The error is for an original that could not be put back: it then stays
// under MoovAtomTempName(path), and `path` holds nothing to go on with.
Error MoovAtom(const Context& ctx, const std::string& path);
// The name the original is moved to during the rewrite, always in the same
// directory as the file.
std::string MoovAtomTempName(const std::string& path);

}  // namespace castrel
