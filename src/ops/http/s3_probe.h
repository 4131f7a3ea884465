// Readiness probe of one object store over its S3 client: a bucket check
// within the probe deadline. Header-only so castrel_http does not depend on
// the storage library; users link castrel_storage themselves.
#pragma once

#include <memory>

#include "ops/http/health.h"
#include "storage/s3_client.h"

namespace castrel {

class S3StoreProbe final : public StoreProbe {
 public:
  explicit S3StoreProbe(std::shared_ptr<S3Client> client) : client_(std::move(client)) {}
  std::string id() const override { return client_->ID(); }
  Error Check(std::chrono::milliseconds deadline) override { return client_->Ping(deadline); }

 private:
  std::shared_ptr<S3Client> client_;
};

}  // namespace castrel
