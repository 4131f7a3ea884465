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

}  // namespace castrel::testing
