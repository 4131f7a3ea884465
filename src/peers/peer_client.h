// The common part of the logging peer clients: their stubs, their logger,
// and the "error: <text>" line each operation writes under its log name.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "ops/logging/logger.h"
#include "peers/channel.h"

namespace castrel {

template <class Service>
class LoggingPeerClient {
 public:
  LoggingPeerClient(std::shared_ptr<GrpcChannel> channel, std::shared_ptr<const Logger> logger)
      : stubs_(std::move(channel)), logger_(logger ? std::move(logger) : NopLogger()) {}

 protected:

  // The call's error, logged under log_name unless `quiet` is its text.
  Error Check(const grpc::Status& s, std::string_view log_name, std::string_view quiet = {}) const {
    if (s.ok()) return {};
    Error err = StatusError(s);
    if (quiet.empty() || err.message() != quiet) LogError(log_name, err);
    return err;
  }

  void LogError(std::string_view log_name, const Error& err) const {
    logger_->Named(log_name)->Error(fmt::format("error: {}", err.message()));
  }

  // A call whose reply is google.protobuf.Empty: call(stub, cc, reply).
  template <class F>
  Error Empty(const Context& ctx, std::string_view log_name, F&& call) const {
    google::protobuf::Empty resp;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return call(stub, cc, &resp); });
    return Check(s, log_name);
  }

  Stubs<Service> stubs_;
  std::shared_ptr<const Logger> logger_;
};

}  // namespace castrel
