// The storage repository: every other component reaches the object stores
// through it, naming the store by its configured identifier.
//
// Thread-safe: the client list is fixed at construction and only read.
// Each operation rides out a passing store outage: a failure that
// IsTransientStoreError calls passing is tried again with backoff until
// application.store_retry_time has gone by since the first attempt (within
// the call's deadline; not once `abort` says the shutdown's grace has begun),
// and then fails with the store's last error. An opened object's body is not
// read again; an upload from a stream is tried again only when the stream is
// a FileReader, read again from its start. Callers that retry anything else
// go through UploadWithAttempts (ports/upload_attempts.h) with
// application.save_attempts.
// An identifier that names no store is an error (never a crash).
#pragma once

#include <functional>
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

struct RepositoryOptions {
  // Polled while waiting to try again; true ends the wait with the last error.
  std::function<bool()> abort = [] { return false; };
  // Called from the failing call's thread each time it meets a passing
  // failure, before it waits to try again.
  std::function<void()> on_transient_failure = [] {};
};

std::shared_ptr<S3Repository> NewS3Repository(std::shared_ptr<const Config> cfg, S3Clients clients,
                                              std::shared_ptr<const Logger> logger, RepositoryOptions options = {});

// The content type for a local file name's extension, or
// "application/octet-stream" when the extension has no known type.
std::string ContentTypeByExtension(const std::string& path);

}  // namespace castrel
