// A small S3 client on libcurl: SigV4-signed, path-style requests to one
// store and its bucket.
//
// Thread-safety: an S3Client is shared by every task worker; each request
// leases a curl handle from the client's pool and hands it back afterwards,
// so connections are reused between requests without a lock held during I/O.
// Bodies are streamed in both directions through fixed buffers; nothing holds
// a whole object in memory.
//
// Uploads: every body is sent with its SHA-256 in the signature
// (x-amz-content-sha256), so the store refuses bytes altered on the way. A
// local file above the multipart threshold goes up in parts, a few at once,
// each read in place from the file and retried on its own; a failed
// multipart upload is aborted so no parts stay stored.
//
// Errors: a store's refusal carries the store's message (e.g. "The specified
// key does not exist.") with its code as the cause (err.Is("NoSuchKey"));
// transport failures read like `Get "http://host/bucket/key": <reason>`.
// Apart from the parts of a multipart upload, the client never retries:
// callers decide, IsTransientStoreError telling them which failures may pass
// (the repository retries those for application.store_retry_time).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "config/config.h"
#include "storage/s3_xml.h"

namespace castrel {

// What a store reports for a stored object.
struct S3UploadInfo {
  std::string bucket;
  std::string key;
  std::string etag;
  long long size = 0;
  std::string version_id;
  // "{bucket key etag size version_id}", the record's default text form.
  std::string ToString() const;
};

// The innermost cause of a failure that may pass: the store could not be
// reached, dropped or stalled the connection, answered 5xx, 429 or SlowDown.
inline constexpr const char* kTransientStoreFailure = "store unavailable";
bool IsTransientStoreError(const Error& err);

class S3Client {
 public:
  struct Options {
    std::string host = {};  // host or host:port, no scheme
    std::string access_key = {};
    std::string secret_key = {};
    bool use_ssl = false;
    bool insecure_skip_verify = false;
    std::string region = "dc1";
    std::chrono::milliseconds connect_timeout{10'000};
    // A transfer that moves nothing for this long fails, so a dead store
    // never holds a worker forever.
    std::chrono::seconds stall_timeout{120};
    // Local files larger than this go up as multipart uploads.
    long long multipart_threshold = kDefaultMultipartThreshold;
    // The smallest part; larger when a file would need more than 10,000.
    // Stores refuse parts below 5 MiB except the last.
    long long part_size = 8LL << 20;
    int parallel_parts = 4;
    // Attempts per part before the whole upload is aborted.
    int part_attempts = 3;
    std::chrono::milliseconds part_retry_pause{500};
    // Pages one listing may take (10 million keys at 1,000 a page), so a
    // store that hands out a fresh continuation token with every page
    // cannot hold a worker for ever.
    int max_list_pages = 10'000;
  };
  static constexpr long long kDefaultMultipartThreshold = 64LL << 20;

  // Makes the client; no request is sent.
  static Result<std::shared_ptr<S3Client>> New(std::string id, std::string bucket, Options options);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& BucketName() const { return bucket_; }
  const std::string& Endpoint() const;  // "http://host:port"

  // HeadBucket: true when the bucket exists, false when the store says it
  // does not; any other answer is an error. A zero timeout means none.
  Result<bool> BucketExists(const std::string& bucket,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // A cheap readiness check of this client's bucket within the timeout.
  Error Ping(std::chrono::milliseconds timeout);

  // Rejects names no store accepts (empty, too long) before any request.
  static Error CheckObjectName(std::string_view key);

  // Opens the object; its bytes are streamed as the caller reads. A missing
  // object or any refusal is an error here, before the reader is handed out.
  // A deadline in `ctx` bounds each operation as a whole (for GetObject, the
  // whole download); an operation asked for after it fails at once.
  Result<std::unique_ptr<Reader>> GetObject(const Context& ctx, const std::string& key);
  Result<S3ObjectInfo> HeadObject(const Context& ctx, const std::string& key);
  // Every object under the prefix, page by page (no delimiter), in the
  // store's order. The callback's error stops the listing and is returned;
  // a listing past Options::max_list_pages pages fails.
  Error ForEachObject(const Context& ctx, const std::string& prefix,
                      const std::function<Error(const S3ObjectInfo&)>& fn);
  Result<std::vector<S3ObjectInfo>> ListObjectsV2(const Context& ctx, const std::string& prefix);
  // Sends exactly `size` bytes from `body`; a body that ends early fails.
  // A FileReader's bytes from its current position are read in place, as
  // for PutObjectFromFile (its position is left after them on success).
  // Another stream is read into memory a part at a time: at most one part
  // for a body that fits in one, else parallel_parts parts at once, as a
  // multipart upload whatever the threshold.
  Result<S3UploadInfo> PutObject(const Context& ctx, const std::string& key, Reader& body, long long size,
                                 const std::string& content_type = "application/octet-stream");
  Result<S3UploadInfo> PutObjectFromFile(const Context& ctx, const std::string& key, const std::string& path,
                                         const std::string& content_type = "application/octet-stream");
  Error DeleteObject(const Context& ctx, const std::string& key);
  // The multipart uploads started under the prefix and neither completed
  // nor aborted; bounded by Options::max_list_pages as ForEachObject is.
  Result<std::vector<MultipartUploadEntry>> ListMultipartUploads(const Context& ctx, const std::string& prefix);

  struct Impl;

 private:
  S3Client(std::string id, std::string bucket, std::shared_ptr<Impl> impl);

  std::string id_;
  std::string bucket_;
  std::shared_ptr<Impl> impl_;  // shared with open readers
};

// The connected stores, in configuration order.
class S3Clients {
 public:
  void Add(std::shared_ptr<S3Client> c) { list_.push_back(std::move(c)); }
  // The first client whose ID equals `id` exactly, or null.
  std::shared_ptr<S3Client> GetClientByID(std::string_view id) const;
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<std::shared_ptr<S3Client>> list_;
};

// Connects one store and checks its bucket: a request error is returned as
// it is, a missing bucket as "bucket %s does not exists".
Result<std::shared_ptr<S3Client>> InitS3Client(const std::string& id, const S3Config& cfg);

// Every store of infrastructure.s3; the first failure stops with
// "can't connect to additional s3: %s; err: %v".
Result<S3Clients> ConnectS3Clients(const Config& cfg);

}  // namespace castrel
