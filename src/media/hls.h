// Building HLS renditions with ffmpeg and publishing the generated files.
//
// One build runs the encoder on the calling thread and, beside it, one upload
// worker that every second uploads and deletes the segments the encoder has
// finished (when parallel upload is on). The worker is owned by the build:
// it is stopped and joined before the build returns, on every way out.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "domain/records.h"
#include "media/ffmpeg.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"

namespace castrel {

// What the HLS operations need of the service.
struct HlsEnv {
  S3Repository* repo = nullptr;
  std::string records_s3_id;
  int save_attempts = 0;
  bool allow_parallel_upload = false;
  int max_threads_count = 0;
  std::shared_ptr<const Logger> logger;  // the service logger
  // How long the upload worker may run at most.
  std::chrono::nanoseconds upload_time_limit = std::chrono::hours(24);
  // Pause between the worker's passes.
  std::chrono::nanoseconds upload_interval = std::chrono::seconds(1);
  // How the encoder runs are watched (stall limit, labels on /metrics); each
  // step names itself.
  EncodeWatch encode;

  static HlsEnv From(const Application& app, S3Repository* repo, std::shared_ptr<const Logger> logger);
};

// Local path of every file below `dir` → its directory relative to `dir`
// (absent for files directly in it).
using FileList = std::map<std::string, std::optional<std::string>>;
Result<FileList> GetFilePathsFromDir(const std::string& dir, const std::optional<std::string>& relative = {});

// Object key of a listed file: store_dir/relative/base, cleaned.
std::string ObjectKeyFor(const std::string& store_dir, const std::string& local_path,
                         const std::optional<std::string>& relative);

// One upload pass over `local_dir`. Without `all`, only finished segments
// are taken: a ".ts" file that is not the newest of its rendition directory
// (the encoder may still be writing the newest one). Uploaded files are
// removed locally; failed ones stay for a later pass.
void SaveTsFiles(const Context& ctx, const HlsEnv& env, const std::string& local_dir, const std::string& store_dir,
                 bool all);

// Uploads every file below local_dir under store_dir, one after another,
// then removes local_dir (on every way out). Store: store_ids[0] if given,
// else records_s3_id.
Error SaveConvertedFilesToS3(const Context& ctx, const HlsEnv& env, const std::string& local_dir,
                             const std::string& store_dir, const std::vector<std::string>& store_ids = {});

// Encodes `profiles` from `source_path` (of the given shape) into
// `output_dir` in one encoder run while the upload worker publishes finished
// segments of p.generation_local_dir_path under p.s3_dir_path.
Error ConvertVideoFileToHls(const Context& ctx, const HlsEnv& env, const std::string& output_dir,
                            const std::string& source_path, const std::vector<Resolution>& profiles,
                            const TaskPaths& p, const SourceShape& shape);

}  // namespace castrel
