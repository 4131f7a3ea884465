// Rendition profiles for conversion tests and benchmarks.
#pragma once

#include "config/config.h"

namespace castrel::testing {

inline Resolution MakeProfile(const char* name, int width, int height, long long bandwidth = 100000,
                              const char* max_rate = "500k", const char* bufsize = "1000k") {
  Resolution r{name};
  r.width = width;
  r.height = height;
  r.bandwidth = bandwidth;
  r.max_rate = max_rate;
  r.bufsize = bufsize;
  return r;
}

// The four renditions the conversion tests make: the sample's names and
// bandwidths at tiny sizes (16:9, 160 to 320 pixels wide), so that an encode
// takes moments.
inline Resolutions SmallRenditions() {
  Resolutions r;
  r.ladder = {MakeProfile("360p", 160, 90, 800000), MakeProfile("480p", 192, 108, 1400000),
              MakeProfile("720p", 256, 144, 2800000), MakeProfile("1080p", 320, 180, 5000000)};
  return r;
}

}  // namespace castrel::testing
