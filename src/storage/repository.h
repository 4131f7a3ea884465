// The storage repository: every other component reaches the object stores
// through it, naming the store by its configured identifier.
//
// Thread-safe: the client list is fixed at construction and only read. No
// operation retries; callers that retry go through UploadWithAttempts
// (ports/upload_attempts.h) with application.save_attempts.
// An identifier that names no store is an error (never a crash).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/io.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "storage/s3_client.h"

namespace castrel {

std::shared_ptr<S3Repository> NewS3Repository(std::shared_ptr<const Config> cfg, S3Clients clients,
                                              std::shared_ptr<const Logger> logger);

// The content type for a local file name's extension, or
// "application/octet-stream" when the extension has no known type.
std::string ContentTypeByExtension(const std::string& path);

}  // namespace castrel
