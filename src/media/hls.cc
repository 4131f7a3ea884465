// Where this file's messages go is kept as operators' log searches know
// it, not chosen per line: the segment passes (SaveTsFiles) log a failed
// listing or open through the service's structured logger and a failed size
// read through the process-wide plain logger; the package upload
// (SaveConvertedFilesToS3) writes all its texts, "HLS files saved!" among
// them, through the plain logger; the build logs through its named
// structured logger. Nothing here prints to standard output.
#include "media/hls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/time_text.h"
#include "media/ffmpeg.h"
#include "media/source_limits.h"
#include "media/paths.h"
#include "base/files.h"
#include "base/process.h"
#include "ports/upload_attempts.h"

namespace castrel {
namespace {

// Both upload passes go through here, so the attempt count from HlsEnv applies to each file alike.
// An empty Error means success, which is why callers test the result as a bool.
Error UploadWithRetries(const Context& ctx, const HlsEnv& env, FileReader& file, const std::string& key, const std::string& store_id,
                        long long size) {
  return UploadFileWithAttempts(ctx, *env.repo, env.save_attempts, file, key, store_id, size);
}

// Stop request and wake-up for the upload worker's pauses.
struct WorkerControl {
  // Guards no data: the condition variable needs a lock to wait on, and the wake-up comes from the
  // stop token, not from a notify call.
  std::mutex mu;
  std::condition_variable_any cv;
};

// Body of the upload worker. With parallel upload off it returns at once and leaves the files on
// disk. Otherwise it pauses, runs a pass over the finished segments and repeats until a stop or
// the deadline; both ways out of the loop lead to the last pass, which also takes the newest
// segments and the files that are not segments.
void SaveTsToS3Concurrent(std::stop_token stop, const Context& ctx, const HlsEnv& env,
                          std::chrono::steady_clock::time_point deadline, WorkerControl& control,
                          const std::string& local_dir, const std::string& store_dir) {
  if (!env.allow_parallel_upload) return;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock lock(control.mu);
      // The pause never outlasts the deadline: with 0.4 s left and an interval of 1 s it waits 0.4
      // s.
      const auto wake = std::min(deadline, std::chrono::steady_clock::now() +
                                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   env.upload_interval));
      // A stop ends the pause early; the final pass below covers it.
      if (control.cv.wait_until(lock, stop, wake, [] { return false; }) || stop.stop_requested()) break;
    }
    SaveTsFiles(ctx, env, local_dir, store_dir, false);
  }
  SaveTsFiles(ctx, env, local_dir, store_dir, true);
}

}  // namespace

// Sets only the stall limit of the encoder watch. The task label and source duration stay unset
// until a caller fills them in, and without a duration the build skips its disk room check. The
// repository is a plain pointer and must outlive the environment.
HlsEnv HlsEnv::From(const Application& app, S3Repository* repo, std::shared_ptr<const Logger> logger) {
  HlsEnv env;
  env.repo = repo;
  env.records_s3_id = app.records_s3_id;
  env.save_attempts = app.save_attempts;
  env.allow_parallel_upload = app.allow_parallel_upload;
  env.max_threads_count = app.max_threads_count;
  env.logger = std::move(logger);
  env.encode.stall_timeout = app.encoder_stall_timeout;
  return env;
}

// Walks the tree depth first, carrying the path relative to the first directory in `relative`.
// Empty directories leave no entry, and one unreadable subdirectory fails the whole listing.
Result<FileList> GetFilePathsFromDir(const std::string& dir, const std::optional<std::string>& relative) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Failf("open {}: {}", dir, std::strerror(errno));
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand,
  // separates the two.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report an entry's type. lstat does not follow links, so a link to
      // a directory is listed as a file and never descended into, as with DT_LNK.
      struct stat st {};
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  // Saved before closedir, which may change errno.
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno) return Failf("readdirent {}: {}", dir, std::strerror(read_errno));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  FileList files;
  for (const auto& e : entries) {
    const std::string path = JoinPath({dir, e.name});
    if (e.is_dir) {
      // A file "a.ts" in "720p" below the first directory gets "720p"; one in "720p/x" gets
      // "720p/x".
      const std::string rel = relative ? JoinPath({*relative, e.name}) : e.name;
      auto sub = GetFilePathsFromDir(path, rel);
      if (!sub) return Fail(sub.error());
      files.merge(*sub);
    } else {
      files[path] = relative;
    }
  }
  return files;
}

// For example, store_dir "rec/x", local file "/w/hls/rec/x/720p/0.ts" and relative "720p" give
// "rec/x/720p/0.ts".
std::string ObjectKeyFor(const std::string& store_dir, const std::string& local_path,
                         const std::optional<std::string>& relative) {
  return JoinPath({store_dir, relative ? std::string_view(*relative) : std::string_view(), BasePath(local_path)});
}

void SaveTsFiles(const Context& ctx, const HlsEnv& env, const std::string& local_dir, const std::string& store_dir,
                 bool all) {
  // Failures in a pass are not returned to the caller: a failed listing ends the pass, a failed
  // file is skipped.
  auto files = GetFilePathsFromDir(local_dir);
  if (!files) {
    env.logger->Error(files.error().message(), {ErrField(files.error())});
    return;
  }
  // The newest segment of each directory may still be open in the encoder
  // (only the first rendition of a run is written under temporary names).
  std::map<std::string, std::string> newest;
  if (!all) {
    for (const auto& [path, rel] : *files) {
      if (!path.ends_with(".ts")) continue;
      std::string& n = newest[DirPath(path)];
      // Newest means last in byte order, so segment names must sort in the order they are written.
      // Of seg_001.ts, seg_002.ts and seg_003.ts the first two are taken; a directory with a
      // single segment gives nothing yet.
      n = std::max(n, path);
    }
  }
  for (const auto& [path, rel] : *files) {
    // Files under temporary names are unfinished, even after a failed run.
    if (path.ends_with(".tmp")) continue;
    if (!all && (!path.ends_with(".ts") || newest[DirPath(path)] == path)) continue;
    auto file = FileReader::Open(path);
    if (!file) {
      env.logger->Error(file.error().message(), {ErrField(file.error())});
      continue;
    }
    auto size = (*file)->Size();
    if (!size) {
      PlainLog(PlainLevel::kError, size.error().message());
      continue;
    }
    if (!UploadWithRetries(ctx, env, **file, ObjectKeyFor(store_dir, path, rel), env.records_s3_id, *size)) {
      // The reader is closed before its file is removed. A failed removal is ignored: a later pass
      // would upload the file again under the same key.
      file->reset();
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
}

Error SaveConvertedFilesToS3(const Context& ctx, const HlsEnv& env, const std::string& local_dir,
                             const std::string& store_dir, const std::vector<std::string>& store_ids) {
  // Declared before the first return, so failed listings and failed uploads remove the local tree
  // too; a caller cannot retry from it.
  RemoveTreeOnExit cleanup(local_dir);
  const std::string& store = store_ids.empty() ? env.records_s3_id : store_ids.front();
  auto files = GetFilePathsFromDir(local_dir);
  if (!files) {
    PlainLog(PlainLevel::kError, files.error().message());
    return files.error();
  }
  // An empty tree counts as a failure, so a package without files is not reported as saved.
  if (files->empty()) {
    PlainLog(PlainLevel::kError, "can't find hls files");
    return Error::New("can't find hls files");
  }
  for (const auto& [path, rel] : *files) {
    Error file_err;
    if (auto file = FileReader::Open(path); !file) {
      PlainLog(PlainLevel::kError, file.error().message());
      file_err = file.error();
    } else if (auto size = (*file)->Size(); !size) {
      PlainLog(PlainLevel::kError, size.error().message());
      file_err = size.error();
    } else if (Error up = UploadWithRetries(ctx, env, **file, ObjectKeyFor(store_dir, path, rel), store, *size)) {
      file_err = Error::Wrap("S3 error", up);
    }
    if (file_err) {
      PlainLog(PlainLevel::kError, "Error uploading files:S3 error");
      // The first failing file ends the upload. Objects stored before it stay in the store.
      return Error::Wrap("S3 error", file_err);
    }
  }
  PlainLog(PlainLevel::kInfo, "HLS files saved!");
  return {};
}

Error ConvertVideoFileToHls(const Context& ctx, const HlsEnv& env, const std::string& output_dir,
                            const std::string& source_path, const std::vector<Resolution>& profiles,
                            const TaskPaths& p, const SourceShape& shape) {
  auto log = env.logger->Named("convert video file to hls");
  // Done before the worker starts, so a failure here returns with no thread to stop.
  for (const auto& r : profiles) {
    if (Error e = MakeDirectories(JoinPath({output_dir, r.Name()}))) return e;
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(env.upload_time_limit);
  // Must be declared before the worker, which holds a reference to it until joined.
  WorkerControl control;
  // Declared last so it is stopped and joined first, on every way out; its
  // final pass therefore always ends before this build returns.
  std::jthread worker(CarryTaskLog(SaveTsToS3Concurrent), std::cref(ctx), std::cref(env), deadline, std::ref(control),
                      p.generation_local_dir_path, p.s3_dir_path);

  log->Info("Started to build hls...");
  const std::string cmd =
      ConvertToHlsCommand(p.hls_encryption_info_path, source_path, output_dir, profiles, env.max_threads_count, shape);
  log->Info(cmd);
  const auto started = std::chrono::steady_clock::now();
  // A copy, since `env` is const and the worker reads it at the same time.
  EncodeWatch watch = env.encode;
  watch.step = "hls";
  watch.output_dir = output_dir;
  if (watch.source_duration)
    if (Error e = CheckDiskRoom(output_dir, HlsOutputEstimate(profiles, *watch.source_duration))) return e;
  CommandResult run = RunEncoder(ctx, cmd, watch);
  // Returning here still stops and joins the worker through its destructor, so its last pass runs
  // after a failed encode as well.
  if (run.err) return run.err;
  log->Info(fmt::format("Converting to hls complete! It took {}",
                        DurationText(std::chrono::steady_clock::now() - started)));
  // Only after the encoder has exited is no segment still being written, which the last pass
  // relies on. Joining waits for that pass; its upload failures do not change the result, and the
  // files concerned stay on disk.
  worker.request_stop();
  worker.join();
  return {};
}

}  // namespace castrel
