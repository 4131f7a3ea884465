// What ffprobe prints for a source; a hostile file controls much of it
// (tags, stream fields), so the decoder sees attacker-shaped JSON. The
// streams are kept as JSON text that later steps read again.
#include <nlohmann/json.hpp>

#include "fuzz/target.h"
#include "media/ffmpeg.h"

namespace castrel::fuzz {

void Setup() {}

void One(std::string_view data) {
  auto out = ParseFfprobeOutput(data);
  if (!out || out->streams.empty()) return;
  Check(nlohmann::json::accept(out->streams), "the kept streams text is not JSON");
}

}  // namespace castrel::fuzz
