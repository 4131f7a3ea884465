// The one retry rule for uploads to the object stores
// (application.save_attempts).
#pragma once

#include <algorithm>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "ports/ports.h"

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

// The whole local file uploaded under that rule, rewound before each
// attempt. A failed rewind fails every attempt alike and is what gets
// returned.
inline Error UploadFileWithAttempts(const Context& ctx, S3Repository& repo, int attempts, FileReader& file,
                                    const std::string& key, const std::string& store_id, long long size) {
  return UploadWithAttempts(attempts, [&] {
    if (Error e = file.Rewind()) return e;
    return repo.UploadFile(ctx, file, key, store_id, size);
  });
}

}  // namespace castrel
