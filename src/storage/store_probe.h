// Readiness probes of the connected object stores: a bucket check within the
// probe deadline, behind the StoreProbe port.
#pragma once

#include <memory>
#include <vector>

#include "ports/store_probe.h"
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
