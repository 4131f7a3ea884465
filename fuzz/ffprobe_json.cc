// What ffprobe prints for a source; a hostile file controls much of it
// (tags, stream fields), so the decoder sees attacker-shaped JSON. The
// streams are kept as JSON text that later steps read again, and the
// source's shape (picture, sound, streams) is read from the same output.
#include <nlohmann/json.hpp>

#include "fuzz/target.h"
#include "media/ffmpeg.h"
#include "media/source_shape.h"

namespace castrel::fuzz {

void Setup() {}

void One(std::string_view data) {
  if (auto shape = SourceShapeFromProbe(data)) {
    Check(shape->width >= 0 && shape->height >= 0 && shape->sar_num > 0 && shape->sar_den > 0,
          "a size or pixel shape out of range");
    Check(!shape->map_audio || shape->map_video, "an audio map without the video's");
  }
  auto out = ParseFfprobeOutput(data);
  if (!out || out->streams.empty()) return;
  Check(nlohmann::json::accept(out->streams), "the kept streams text is not JSON");
}

}  // namespace castrel::fuzz
