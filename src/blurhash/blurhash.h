// The BlurHash placeholder of a picture: a short text that a client decodes
// into a blurred stand-in while the real picture loads.
//
// Pure computation on pixels the caller decoded; no I/O, no shared state, so
// any number of threads may encode at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace castrel {

// 8-bit sRGB pixels, 3 bytes (R, G, B) each, rows `stride` bytes apart.
struct RgbPixels {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  std::span<const std::uint8_t> data;
};

// Incremental form: rows are fed top to bottom, so a decoder can stream a
// picture through without holding all of it.
class BlurHashEncoder {
 public:
  // Fails for component counts out of 1..9 or an empty picture.
  static Result<BlurHashEncoder> Create(int x_components, int y_components, int width, int height);
  // One row of `width` RGB pixels; rows beyond `height` are an error.
  Error AddRow(std::span<const std::uint8_t> rgb);
  // The hash once all `height` rows are in.
  Result<std::string> Finish() const;

 private:
  BlurHashEncoder(int xc, int yc, int w, int h);
  int xc_, yc_, w_, h_, rows_ = 0;
  std::vector<double> cos_x_, cos_y_;   // cos(π·k·p/n), by component then position
  std::vector<double> factors_;         // (j·xc + i)·3 + channel
  std::vector<double> row_, row_sums_;  // scratch of AddRow
};

// The hash with x_components × y_components cosine terms (each 1 to 9):
// 4 + 2·x·y characters. Fails for component counts out of range and for
// pixels that do not fill width × height.
Result<std::string> EncodeBlurHash(int x_components, int y_components, const RgbPixels& pixels);

}  // namespace castrel
