// The one retry rule for uploads to the object stores
// (application.save_attempts).
#pragma once

#include <algorithm>

#include "base/error.h"

namespace castrel {

// Calls `upload` until it returns no error, at most `attempts` times; the
// last failure otherwise. A setting below one still makes one attempt:
// skipping the upload would report files as published while nothing reached
// the store (and their local copies get removed).
template <typename Upload>
Error UploadWithAttempts(int attempts, Upload&& upload) {
  Error last;
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    last = upload();
    if (!last) return {};
  }
  return last;
}

}  // namespace castrel
