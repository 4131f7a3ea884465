// Downloading a stored file to a local path, with the store fallback rule:
// a store whose identifier contains "orvo-conferences" falls back to
// "orvo-conferences-fallback".
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/records.h"
#include "ports/ports.h"

namespace castrel {

// Creates the local file's directory, then streams the object into it.
// Fetch errors are wrapped "S3 error: ...".
Error DownloadRecord(const Context& ctx, S3Repository* repo, const S3Data& data, const std::string& local_path);

}  // namespace castrel
