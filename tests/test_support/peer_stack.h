// An in-process castrel-devstack for integration tests: the seven peers on a
// loopback port chosen by the kernel, and services.grpc entries pointing at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "devstack/devstack.h"

namespace castrel::testing {

// Options for a stack with no HTTP control interface (in-process tests
// reach the state directly).
inline devstack::Options GrpcOnly() {
  devstack::Options o;
  o.control_listen = "";
  return o;
}

inline std::unique_ptr<devstack::Devstack> StartPeerStack(devstack::Options options = {}) {
  auto stack = devstack::Devstack::Start(options);
  if (!stack) ADD_FAILURE() << "devstack: " << stack.error().message();
  return stack ? std::move(*stack) : nullptr;
}

// A plaintext entry for the stack with the given client-API attempt deadline.
inline GRPCClient PeerEntry(const devstack::Devstack& stack,
                            Duration connect_time_out = std::chrono::seconds(2)) {
  GRPCClient c;
  c.hosts = {stack.grpc_address()};
  c.connect_time_out = connect_time_out;
  return c;
}

// Points every services.grpc entry the worker reads at the stack.
inline void PointPeersAt(Config& cfg, const devstack::Devstack& stack) {
  for (const char* name : {"client_api", "conference", "task_service", "api_video_service", "kms_service",
                           "dpl_adapter_service", "cfgs_tool"})
    cfg.services.grpc[name] = PeerEntry(stack);
}

}  // namespace castrel::testing
