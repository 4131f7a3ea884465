// The gRPC services of the devstack, one per peer, all over one State.
#pragma once

#include <memory>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include "devstack/devstack.h"

namespace castrel::devstack {

template <class F>
grpc::Status State::Serve(grpc::ServerContext* ctx, const std::string& method,
                          const google::protobuf::Message& request, F&& handler) {
  std::int64_t seq = Record(method, request);
  grpc::Status s;
  if (!ApplyFault(ctx, method, &s)) {
    std::lock_guard lock(mu_);
    s = handler();
  }
  Finish(seq, s);
  return s;
}

std::vector<std::unique_ptr<grpc::Service>> NewServices(State& state);

}  // namespace castrel::devstack
