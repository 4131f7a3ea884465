/*
 * Gives the rest of the program reading, listing, sizing, deleting and uploading of objects over
 * several S3 stores picked by id. An operation looks up the client for its store id, then hands
 * the store call to a shared retry loop, which repeats it with growing pauses while the error is
 * transient. Since a call may run more than once, each callback must first reset whatever an
 * earlier attempt left behind. Reads can also fall back to other stores. Failures come back as
 * error values, with the last attempt's error passed on.
 */
#include "storage/repository.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <map>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

namespace castrel {
namespace {

// Pauses run 250, 500, 1000, 2000, 4000 and then 8000 ms for every later retry.
constexpr std::chrono::milliseconds kFirstRetryPause{250};
constexpr std::chrono::milliseconds kLongestRetryPause{8000};
// Upper bound on one sleep inside a pause, so a shutdown is noticed within about this time, not
// after a full 8 s pause.
constexpr std::chrono::milliseconds kAbortPoll{100};

// The two overloads let one retry loop serve calls that return a bare Error and calls that return
// a Result; an Error tests true when it holds a failure.
const Error& ErrorOf(const Error& e) { return e; }
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Runs `op` until it succeeds, fails for good, or the retry time is spent.
class TransientRetry {
 public:
  TransientRetry(Duration retry_for, RepositoryOptions options, const Logger& log)
      : retry_for_(retry_for), options_(std::move(options)), log_(log) {}

  // `op` must be safe to repeat and is always run at least once, even with a retry time of zero.
  // The return value is that of the last attempt, unchanged. With a retry time of 1 s and calls
  // that fail at once, attempts start at about 0, 250 and 750 ms; the next pause of 1000 ms would
  // pass the limit, so the third failure is returned.
  template <typename Op>
  auto Run(const Context& ctx, std::string_view what, Op&& op) const -> decltype(op()) {
    const auto start = Context::Clock::now();
    auto give_up = start + std::chrono::duration_cast<Context::Clock::duration>(retry_for_);
    // The caller's deadline can only shorten the retry time, never extend it.
    if (ctx.deadline() && *ctx.deadline() < give_up) give_up = *ctx.deadline();
    std::chrono::milliseconds pause = kFirstRetryPause;
    for (int attempt = 1;; ++attempt) {
      auto out = op();
      const Error err = ErrorOf(out);
      if (!err || !IsTransientStoreError(err)) return out;
      // Counts every transient failure, including the one after which the loop gives up.
      options_.on_transient_failure();
      // Checked before sleeping: a pause that would end at or past the limit is not begun, so the
      // caller gets the error now and not after a useless wait.
      if (Context::Clock::now() + pause >= give_up || options_.abort()) return out;
      log_.Warn(fmt::format("store call failed, trying again in {} ms: {}", pause.count(), what),
                {ErrField(err), {"attempt", std::to_string(attempt)}});
      if (!Wait(pause)) return out;
      pause = std::min(pause * 2, kLongestRetryPause);
    }
  }

 private:
  // False when the shutdown cut the wait short.
  bool Wait(std::chrono::milliseconds pause) const {
    for (auto until = Context::Clock::now() + pause; Context::Clock::now() < until;) {
      if (options_.abort()) return false;
      std::this_thread::sleep_for(std::min<Context::Clock::duration>(kAbortPoll, until - Context::Clock::now()));
    }
    // Catches a shutdown that came during the last slice of sleep, so no new attempt starts after
    // it.
    return !options_.abort();
  }

  Duration retry_for_;
  RepositoryOptions options_;
  // Held by reference: the logger must outlive this object.
  const Logger& log_;
};

class S3StoreRepository final : public S3Repository {
 public:
  S3StoreRepository(std::shared_ptr<const Config> cfg, S3Clients clients, std::shared_ptr<const Logger> logger,
                    RepositoryOptions options)
      : config_(std::move(cfg)),
        clients_(std::move(clients)),
        logger_(logger ? std::move(logger) : NopLogger()),
        retry_(config_->application.store_retry_time, std::move(options), *logger_) {}

  Result<std::unique_ptr<Reader>> GetObject(const Context& ctx, const std::string& key, const std::string& store_id,
                                            const std::vector<std::string>& fallback_ids) override {
    // An unknown primary store ends the call here, before the fallbacks are looked at.
    auto client = clients_.GetClientByID(store_id);
    if (!client) return Fail(Error::New("Client not found"));
    if (auto err = S3Client::CheckObjectName(key)) {
      if (auto fb = TryFallbacks(ctx, key, fallback_ids)) return fb;
      logger_->Error(fmt::format("Failed to get file from S3 by filepath: {}", key), {ErrField(err)});
      return Fail(err);
    }
    // Only opening the object is retried; a failure while the caller reads from the returned
    // reader is outside this loop.
    auto reader = retry_.Run(ctx, key, [&] { return client->GetObject(ctx, key); });
    if (!reader) {
      // When the fallbacks fail too, their error is dropped and the caller gets the primary
      // store's error.
      if (auto fb = TryFallbacks(ctx, key, fallback_ids)) return fb;
      return Fail(Error::WithCause(reader.error().message() + ": not found", reader.error()));
    }
    return std::move(*reader);
  }

  Result<long long> GetDirSize(const Context& ctx, const std::string& prefix, const std::string& store_id) override {
    auto client = clients_.GetClientByID(store_id);
    if (!client) return Fail(NotFound(store_id));
    long long total = 0;
    if (auto err = retry_.Run(ctx, prefix, [&] {
          total = 0;  // a listing tried again counts from the start
          return client->ForEachObject(ctx, prefix, [&](const S3ObjectInfo& o) {
            // Keys ending in a slash stand for directories and do not count.
            if (!o.key.ends_with('/')) total += o.size;
            return Error();
          });
        })) {
      logger_->Error(fmt::format("Failed to get size of s3 directory: {}", prefix), {ErrField(err)});
      return Fail(err);
    }
    return total;
  }

  Result<std::vector<std::string>> ListObjects(const Context& ctx, const std::string& prefix,
                                               const std::string& store_id) override {
    auto client = clients_.GetClientByID(store_id);
    if (!client) return Fail(Error::New("Failed to list s3 directory"));
    std::vector<std::string> keys;
    if (auto err = retry_.Run(ctx, prefix, [&] {
          // Without this, a listing that broke off halfway and was tried again would return its
          // first keys twice.
          keys.clear();
          return client->ForEachObject(ctx, prefix, [&](const S3ObjectInfo& o) {
            if (!o.key.ends_with('/')) keys.push_back(o.key);
            return Error();
          });
        }))
      return Fail(err);
    return keys;
  }

  Error RemoveObject(const Context& ctx, const std::string& key, const std::string& store_id) override {
    logger_->Info(fmt::format("Remove file from S3 by filepath: {}", key));
    auto client = clients_.GetClientByID(store_id);
    if (!client) return NotFound(store_id);
    return retry_.Run(ctx, key, [&] { return client->DeleteObject(ctx, key); });
  }

  Error UploadFile(const Context& ctx, Reader& stream, const std::string& key, const std::string& store_id,
                   long long size) override {
    auto client = clients_.GetClientByID(store_id);
    // Only a file stream can be rewound for another attempt. Other streams get a single try, since
    // a failed upload may already have consumed part of them.
    auto* file = dynamic_cast<FileReader*>(&stream);
    // Starts as the missing-client error, so that case takes the same logging and return path as a
    // failed upload.
    Result<S3UploadInfo> info = Fail(NotFound(store_id));
    if (client && file) {
      bool first = true;
      info = retry_.Run(ctx, key, [&]() -> Result<S3UploadInfo> {
        // False only on the first attempt, which therefore reads the stream from where the caller
        // left it; later ones rewind first.
        if (!std::exchange(first, false))
          if (Error e = file->Rewind()) return Fail(e);
        return client->PutObject(ctx, key, stream, size);
      });
    } else if (client) {
      info = client->PutObject(ctx, key, stream, size);
    }
    if (!info) {
      logger_->Error(fmt::format("File {} error uploading: {}", key, info.error().message()));
      return info.error();
    }
    return {};
  }

  Error UploadFileByPath(const Context& ctx, const std::string& key, const std::string& local_path) override {
    return UploadFileByPathByS3ID(ctx, key, local_path, config_->application.records_s3_id);
  }

  Error UploadFileByPathByS3ID(const Context& ctx, const std::string& key, const std::string& local_path,
                               const std::string& store_id) override {
    logger_->Info(fmt::format("Try to upload file by path {} in S3", key));
    std::string path = CleanPath(local_path);
    auto client = clients_.GetClientByID(store_id);
    // The content type follows the local file's extension, not the key's. Each attempt is given
    // the path anew, so no rewind is needed here.
    Result<S3UploadInfo> info =
        client ? retry_.Run(ctx, key, [&] { return client->PutObjectFromFile(ctx, key, path, ContentTypeByExtension(path)); })
               : Fail(NotFound(store_id));
    if (!info) {
      logger_->Error(fmt::format("File  by path {} error uploading: {}", key, info.error().message()));
      return info.error();
    }
    logger_->Info(fmt::format("File  by path {} uploaded in S3. Info: {}", key, info->ToString()));
    return {};
  }

 private:
  static Error NotFound(const std::string& store_id) {
    return Error::Format("Client not found: no s3 store {:?} is configured", store_id);
  }

  // Opens the object from the fallback stores in order; the first success
  // wins. Each failure is logged.
  Result<std::unique_ptr<Reader>> TryFallbacks(const Context& ctx, const std::string& key,
                                               const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      // The empty fallback list ends the recursion after one level. Each store tried gets its own
      // full retry time, so several failing stores add up, within the context's deadline.
      auto r = GetObject(ctx, key, id, {});
      if (r) return r;
      logger_->Error(fmt::format("Failed to get file from S3 by filepath: {}", key), {ErrField(r.error())});
    }
    return Fail(Error::New("no fallback store has the object"));
  }

  std::shared_ptr<const Config> config_;
  S3Clients clients_;
  std::shared_ptr<const Logger> logger_;
  // Must stay declared after config_ and logger_: members are initialised in declaration order,
  // and this one is built from both and keeps a reference to the logger.
  TransientRetry retry_;
};

}  // namespace

// `cfg` must not be null, as the retry time is read from it during construction; a null `logger`
// is replaced by one that does nothing.
std::shared_ptr<S3Repository> NewS3Repository(std::shared_ptr<const Config> cfg, S3Clients clients,
                                              std::shared_ptr<const Logger> logger, RepositoryOptions options) {
  return std::make_shared<S3StoreRepository>(std::move(cfg), std::move(clients), std::move(logger),
                                             std::move(options));
}

std::string ContentTypeByExtension(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".m4a", "audio/mp4"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ts", "video/mp2t"},
      {".txt", "text/plain; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/x-wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory name: "/a.b/file" has no extension and gets
  // the generic type.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/octet-stream";
  // Only the last extension counts, in any letter case: "A.WAV" gives "audio/x-wav", while
  // "a.tar.gz" looks up ".gz", which is not in the table, and gets the generic type.
  auto it = kTypes.find(AsciiLower(std::string_view(path).substr(dot)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace castrel
