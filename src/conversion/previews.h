// Preview pictures of a record: frames at fractions of the duration, each
// published as WebP with 1080, 720 and 360 high derivatives and a BlurHash,
// then registered with the video API as "GENERATED" previews.
//
// Everything is built under p.generation_local_dir_path and uploaded only when
// all previews were made; a failure on the way makes, uploads and registers
// nothing more. Local files a failure leaves are removed with the task's
// generation directory by the caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "conversion/pictures.h"
#include "domain/records.h"
#include "media/hls.h"
#include "media/source_shape.h"
#include "ports/ports.h"

namespace castrel {

struct PreviewDeps {
  OrvoAPI* orvo = nullptr;
  HlsEnv hls;  // uploads; its records_s3_id is the previews' store
  int blur_hash_x_component = 0;
  int blur_hash_y_component = 0;
  std::shared_ptr<const Logger> logger;  // the service logger
  SourceShape shape = {};                // the source's, for the frame's filters
};

// Previews at the given fractions of the duration → the first preview's id;
// "no_generated_preview" for an empty list. The frames are grabbed by the
// encoder; the rest (WebP pictures, derivatives, BlurHash, the upload of the
// whole local preview directory, the registration) is in-process work.
Result<Uuid> CreatePreviews(const PreviewDeps& d, const Context& ctx, std::chrono::nanoseconds duration,
                            const std::vector<double>& fractions, const TaskPaths& p, const Uuid& record_id);

// One frame of `source_path` at `at` (whole seconds), fitted into 640×360,
// written as JPEG to `output_path`.
Error GeneratePreview(const PreviewDeps& d, const Context& ctx, const std::string& source_path,
                      const std::string& output_path, std::chrono::nanoseconds at);

// The key prefix of a record's generated previews.
std::string PreviewKeyPrefix(const Uuid& record_id);

}  // namespace castrel
