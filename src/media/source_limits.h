// Bounds an outside source must keep before the media tools spend memory,
// time or disk on it. A small hostile file can declare frames of hundreds of
// megapixels, play for days, or make an encode fill the disk: each is
// refused here, from what the file declares, before anything decodes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "media/ffmpeg.h"

namespace castrel {

struct DeclaredSize {
  long long width = 0;
  long long height = 0;
};

// The size a PNG, JPEG or WebP picture declares in its header, read from
// the file's first bytes without decoding it.
Result<DeclaredSize> ReadPictureSize(const std::string& path);

// The frame sizes of the video streams, from ffprobe's "streams" value (as
// ParseFfprobeOutput keeps it); streams without a size are left out.
std::vector<DeclaredSize> VideoFrameSizes(std::string_view streams_json);

// "<what> of WxH pixels is more than application.max_source_pixels (N):
// refused before decoding", or no error; a bound of 0 checks nothing.
Error CheckPixels(std::string_view what, const DeclaredSize& size, long long max_pixels);

// Probes the source (ffprobe, which reads headers, not frames) and refuses
// it when a video stream's frames are larger than max_source_pixels or it
// plays longer than max_source_duration.
Error CheckSource(const Context& ctx, const Application& app, const std::string& path,
                  std::chrono::nanoseconds duration);
// The same checks on a probe already made of the source as it stands.
Error CheckSource(const Application& app, const SourceProbe& probe, std::chrono::nanoseconds duration);

// The background picture of an audio record, by its header; a file that is
// not a PNG, JPEG or WebP picture passes (the decoding check refuses it).
Error CheckPicture(const Application& app, const std::string& path);

// Bytes an encode of this long a source into these renditions writes at
// most: every rendition at its rate cap plus its audio, with a margin.
std::uint64_t HlsOutputEstimate(const std::vector<Resolution>& profiles, std::chrono::nanoseconds duration);
// The same for the audio record's still-picture video.
std::uint64_t StillVideoOutputEstimate(std::chrono::nanoseconds duration);

// Refuses an encode whose estimated output does not fit in the free space
// of `dir`'s file system, so it fails with a clear text instead of filling
// the disk.
Error CheckDiskRoom(const std::string& dir, std::uint64_t needed);

}  // namespace castrel
