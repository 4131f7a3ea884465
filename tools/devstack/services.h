// The gRPC services of the devstack, one per peer, all over one State.
#pragma once

#include <memory>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "devstack/devstack.h"

namespace castrel::devstack {

std::vector<std::unique_ptr<grpc::Service>> NewServices(State& state);

}  // namespace castrel::devstack
