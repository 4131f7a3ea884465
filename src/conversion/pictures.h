// Still pictures: the image library's process-wide set-up, JPEG → WebP
// conversion, the preview document with its resized derivatives, and the
// BlurHash of a picture file.
//
// The image library is set up once per process (StartImageLibrary,
// conversion/conversion.h) before
// any other call here; every call then works on a wand of its own, so tasks
// may convert and resize at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "conversion/conversion.h"

namespace castrel {

// Reads a picture, writes it as WebP (the library's default encoding) to
// `output_path`, then deletes the input. The input stays when a step before
// the deletion fails.
Error ConvertToWEBP(const std::string& input_path, const std::string& output_path);

struct DerivativeData {
  std::string file_path;
  std::int64_t size = 0;
};

// The preview document registered with the video API.
struct ImageData {
  std::string blur_hash;
  std::string file_path;  // object key of the full-size WebP picture
  struct {
    std::string mime_type = "image/webp";
    std::int64_t size = 0;
    double aspect_ratio = 0;
  } metadata;
  struct {
    DerivativeData d360, d720, d1080;
  } derivatives;
  std::string s3_id;

  // Makes the 1080, 720 and 360 high derivatives of base/file_path, each from
  // the one before, at base/<derivative key>; fills the sizes (file lengths)
  // and the aspect ratio.
  Error ResizePreview(const std::string& base);

  // Compact JSON, fields in declaration order, nothing omitted. Fails only
  // for a non-finite aspect ratio.
  Result<std::string> Marshal() const;
};

// Number text as the preview document writes it: the shortest decimal that
// reads back to the same value, no exponent for ordinary magnitudes, no
// fraction when whole ("2", "1.7777777777777777").
std::string JsonNumberText(double v);

// The format of a picture file by its first bytes: "png", "jpeg" or "webp"
// (ImageMagick's coder names; ffmpeg's demuxers add "_pipe"). Anything else
// fails with "not a PNG, JPEG or WebP picture". Pictures are read only in
// the format found here, never one chosen from the name or from a format
// that draws, lists or includes other files.
Result<std::string> PictureFormat(const std::string& path);

// The BlurHash of a JPEG or WebP file (chosen by its content). Errors:
// "open file error: …", "decode file error: …", "blurhash encode error: …".
Result<std::string> GenerateBlurHash(const std::string& path, int x_components, int y_components);

}  // namespace castrel
