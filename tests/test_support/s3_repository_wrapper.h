// A forwarding S3Repository: every call goes to the wrapped repository, so a
// test can override one method (to fail a chosen call, say) and keep the
// rest real.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ports/ports.h"

namespace castrel::testing {

// Hands each call's arguments to one held repository and returns its result or error unchanged,
// adding no state or locking. An override in a subclass sees only calls made through the wrapper;
// calls the target makes on itself bypass it.
class S3RepositoryWrapper : public S3Repository {
 public:
  // `target` must not be null, since the methods dereference it unchecked.
  explicit S3RepositoryWrapper(std::shared_ptr<S3Repository> target) : target_(std::move(target)) {}

  // The default is repeated because C++ takes default arguments from the static type of the call.
  Result<std::unique_ptr<Reader>> GetObject(const Context& ctx, const std::string& key, const std::string& store_id,
                                            const std::vector<std::string>& fallback_ids = {}) override {
    return target_->GetObject(ctx, key, store_id, fallback_ids);
  }
  Result<long long> GetDirSize(const Context& ctx, const std::string& prefix, const std::string& store_id) override {
    return target_->GetDirSize(ctx, prefix, store_id);
  }
  Result<std::vector<std::string>> ListObjects(const Context& ctx, const std::string& prefix,
                                               const std::string& store_id) override {
    return target_->ListObjects(ctx, prefix, store_id);
  }
  Error RemoveObject(const Context& ctx, const std::string& key, const std::string& store_id) override {
    return target_->RemoveObject(ctx, key, store_id);
  }
  // `stream` is passed by reference, so an override that reads it before forwarding leaves the
  // target only the remainder.
  Error UploadFile(const Context& ctx, Reader& stream, const std::string& key, const std::string& store_id,
                   long long size) override {
    return target_->UploadFile(ctx, stream, key, store_id, size);
  }
  Error UploadFileByPath(const Context& ctx, const std::string& key, const std::string& local_path) override {
    return target_->UploadFileByPath(ctx, key, local_path);
  }
  Error UploadFileByPathByS3ID(const Context& ctx, const std::string& key, const std::string& local_path,
                               const std::string& store_id) override {
    return target_->UploadFileByPathByS3ID(ctx, key, local_path, store_id);
  }

 protected:
  // Shared ownership keeps the target alive as long as the wrapper; subclasses can call it
  // directly.
  std::shared_ptr<S3Repository> target_;
};

}  // namespace castrel::testing
