/*
 * Turns ffprobe's JSON into a SourceShape in one pass: pick the picture and sound streams, read
 * their fields, apply the rotation, then decide whether the streams must be named. The small
 * readers at the top return a fallback for a missing or mistyped value, so one bad field leaves
 * the others usable. ProbeSourceShape runs the command and passes its output to
 * SourceShapeFromProbe, which works on text alone.
 */
#include "media/source_shape.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "media/ffmpeg.h"

namespace castrel {
namespace {

using Json = nlohmann::json;

// The integer under `key`, or `fallback` when absent or of another type
// (a hostile file shapes much of the probe's output).
long long IntAt(const Json& j, const char* key, long long fallback = 0) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  // The checks keep llround within what a long long can hold; 89.6 becomes 90, while an infinite
  // or huge value gives the fallback.
  if (it->is_number_float() && std::isfinite(it->get<double>()) && std::abs(it->get<double>()) < 1e9)
    return std::llround(it->get<double>());
  return fallback;
}

std::string TextAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number written as text ("8000", "-90"), or `fallback`.
long long IntText(std::string_view text, long long fallback = 0) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up, so "8000 Hz" gives the fallback and not 8000.
  return ec == std::errc() && end == text.data() + text.size() ? n : fallback;
}

bool Flag(const Json& stream, const char* disposition) {
  auto it = stream.find("disposition");
  return it != stream.end() && it->is_object() && IntAt(*it, disposition) == 1;
}

// Degrees the display matrix turns the picture: the side data's "rotation",
// else the older "rotate" tag.
long long Rotation(const Json& video) {
  // The first entry with a "rotation" settles it, even when that reads as 0, and the tag is then
  // not looked at.
  if (auto list = video.find("side_data_list"); list != video.end() && list->is_array())
    for (const Json& side : *list)
      if (side.is_object() && side.contains("rotation")) return IntAt(side, "rotation");
  if (auto tags = video.find("tags"); tags != video.end() && tags->is_object())
    return IntText(TextAt(*tags, "rotate"));
  return 0;
}

// "64:45" → 64, 45; anything else (including "0:1", "N/A") → square.
void ReadPixelShape(std::string_view sar, int& num, int& den) {
  const size_t colon = sar.find(':');
  if (colon == std::string_view::npos) return;
  const long long n = IntText(sar.substr(0, colon)), d = IntText(sar.substr(colon + 1));
  // Returning early leaves num and den as the caller set them. The upper bound, with the one in
  // Dimension, keeps the products in Portrait within a long long.
  if (n <= 0 || d <= 0 || n > 1000000 || d > 1000000) return;
  num = static_cast<int>(n);
  den = static_cast<int>(d);
}

int Dimension(const Json& stream, const char* key) {
  const long long v = IntAt(stream, key);
  return v > 0 && v <= 1000000 ? static_cast<int>(v) : 0;
}

}  // namespace

bool SourceShape::Portrait() const {
  // Cross-multiplying compares the shown sides without division: 576x720 at 45:64 gives 25920
  // against 46080, so it is portrait. An unknown size is not.
  return width > 0 && height > 0 &&
         static_cast<long long>(width) * sar_num < static_cast<long long>(height) * sar_den;
}

Result<SourceShape> SourceShapeFromProbe(std::string_view probe_json) {
  auto parsed = ParseJson(probe_json);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Failf("probe output is not a JSON object");
  // These point into `parsed`, which must stay alive and unchanged while they are used.
  std::vector<const Json*> streams;
  if (auto it = parsed->find("streams"); it != parsed->end() && it->is_array())
    for (const Json& s : *it)
      if (s.is_object()) streams.push_back(&s);

  // The picture: the first video stream that is not a cover picture. The
  // sound: the first audio stream marked default, else the first.
  const Json* video = nullptr;
  const Json* audio = nullptr;
  for (const Json* s : streams) {
    const std::string type = TextAt(*s, "codec_type");
    if (type == "video" && !video && !Flag(*s, "attached_pic")) video = s;
    // The stream held gives way only while it is not marked default and the new one is, so the
    // first default wins over later ones.
    if (type == "audio" && (!audio || (!Flag(*audio, "default") && Flag(*s, "default")))) audio = s;
  }

  SourceShape shape;
  if (video) {
    shape.width = Dimension(*video, "width");
    shape.height = Dimension(*video, "height");
    ReadPixelShape(TextAt(*video, "sample_aspect_ratio"), shape.sar_num, shape.sar_den);
    // Brings the angle into 0 to 359 and rounds it to the nearest quarter turn: -90 becomes 270
    // and then 3, which swaps the sides; 180 becomes 2, which does not.
    const long long quarter = ((Rotation(*video) % 360 + 360) % 360 + 45) / 90 % 4;
    if (quarter % 2 == 1) {
      std::swap(shape.width, shape.height);
      // The pixels turn with the picture, so 64:45 becomes 45:64; swapping the size alone would
      // give the wrong shown proportions.
      std::swap(shape.sar_num, shape.sar_den);
    }
    const std::string order = TextAt(*video, "field_order");
    shape.interlaced = order == "tt" || order == "bb" || order == "tb" || order == "bt";
  }
  if (audio) {
    // ffprobe writes the sample rate as text but the channel count as a number, hence the two
    // readers.
    const long long rate = IntText(TextAt(*audio, "sample_rate"));
    shape.audio_sample_rate = rate > 0 && rate <= 10000000 ? static_cast<int>(rate) : 0;
    const long long channels = IntAt(*audio, "channels");
    shape.audio_channels = channels > 0 && channels <= 1024 ? static_cast<int>(channels) : 0;
  }
  const size_t taken = (video ? 1 : 0) + (audio ? 1 : 0);
  // One video and one audio stream with nothing else leave both maps unset, and so does a source
  // without a picture, however many streams it has.
  if (video && streams.size() > taken) {
    // Without audio, `a` is 0 only to pass the range check below; map_audio then stays unset.
    const long long v = IntAt(*video, "index", -1), a = audio ? IntAt(*audio, "index", -1) : 0;
    // A stream without its index cannot be named: leave the choice to ffmpeg.
    if (v >= 0 && v < 100000 && a >= 0 && a < 100000) {
      shape.map_video = static_cast<int>(v);
      if (audio) shape.map_audio = static_cast<int>(a);
    }
  }
  return shape;
}

Result<SourceShape> ProbeSourceShape(const Context& ctx, const std::string& path) {
  CommandResult run = RunMediaCommand(ctx, "probe", ProbeCommand(path), {}, ProbeDiagnosisCommand(path));
  if (run.err) return Fail(run.err);
  return SourceShapeFromProbe(run.output);
}

}  // namespace castrel
