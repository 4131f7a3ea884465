// The storage repository: every other component reaches the object stores
// through it, naming the store by its configured identifier.
//
// Thread-safe: the client list is fixed at construction and only read. No
// operation retries; callers that retry go through UploadWithAttempts
// (storage/upload_attempts.h) with application.save_attempts.
// An identifier that names no store is an error (never a crash).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "storage/s3_client.h"

namespace castrel {

std::shared_ptr<S3Repository> NewS3Repository(std::shared_ptr<const Config> cfg, S3Clients clients,
                                              std::shared_ptr<const Logger> logger);

// Writes everything the reader yields to the file at `path`, creating its
// directory (0700) and the file (0600, truncated). A partly written file
// stays on disk after an error; the error is returned.
Error SaveFileToDisk(Reader& reader, const std::string& path);

// The content type for a local file name's extension, or
// "application/octet-stream" when the extension has no known type.
std::string ContentTypeByExtension(const std::string& path);

}  // namespace castrel
