// What the media commands need to know of a source beyond its duration: how
// its picture is shown (size after rotation, pixel shape, interlacing), the
// rate of its sound, and which of its streams a rendition takes.
//
// A default SourceShape is an ordinary source (landscape or unknown, square
// pixels, progressive, nothing beside one video and one audio stream, sound
// at a normal rate): every command built for it is the one castrel always
// built. Each field departs from that only for the kind of source it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace castrel {

struct SourceShape {
  // The picture as the encoder's filters receive it: the decoded size with
  // the display matrix's quarter turns applied (ffmpeg rotates first). 0
  // when unknown or without video.
  int width = 0;
  int height = 0;
  // The pixel shape, after rotation; 1:1 for square or unknown pixels.
  int sar_num = 1;
  int sar_den = 1;
  // The stream says its frames are coded as fields (field_order tt, bb, tb
  // or bt).
  bool interlaced = false;
  // The taken audio stream's rate and channels; 0 without audio or unknown.
  int audio_sample_rate = 0;
  int audio_channels = 0;
  // Set when the source holds more than one video and one audio stream
  // (subtitles, data, attachments, a cover picture, further tracks): the
  // input stream indexes a rendition takes, the video and the default
  // (else the first) audio. Unset, ffmpeg's own choice is left alone.
  std::optional<int> map_video;
  std::optional<int> map_audio;

  // Shown taller than wide (pixel shape applied).
  bool Portrait() const;
  bool SquarePixels() const { return sar_num == sar_den; }
  // Sound below 44.1 kHz, which the MP3 encoder would code at a few kb/s.
  bool LowAudioRate() const { return audio_sample_rate > 0 && audio_sample_rate < 44100; }
};

// The shape from ffprobe's JSON (-show_streams). Fields it lacks or gives
// in another type keep their defaults; only text that is not a JSON object
// fails.
Result<SourceShape> SourceShapeFromProbe(std::string_view probe_json);

// Probes the source (the duration probe's own command) and reads its shape.
Result<SourceShape> ProbeSourceShape(const Context& ctx, const std::string& path);

}  // namespace castrel
