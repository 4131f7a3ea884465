// The gRPC connection of one peer, made once at start-up from its
// services.grpc entry, and the small helpers every peer client shares.
//
// A peer with one address gets one channel to that address as written (the
// library's DNS resolution, first reachable address). A peer with several
// addresses gets one channel per address and the calls rotate over them,
// skipping channels that are not connected while any is (see Pick). This
// stands in for a custom resolver scheme, which this gRPC version's C++ API
// cannot register: each address is still dialled and re-resolved as written,
// host names and mixed address families included. An empty address list
// gives a connection with no channel, whose calls all fail as Unavailable.
//
// Thread-safety: a GrpcChannel is immutable after creation except for the
// rotation counter (atomic); share it freely.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "config/config.h"
#include "domain/records.h"
#include "ops/metrics/work_metrics.h"
#include "ports/ports.h"

namespace castrel {

class GrpcChannel {
 public:
  explicit GrpcChannel(std::vector<std::shared_ptr<grpc::Channel>> channels) : channels_(std::move(channels)) {}

  const std::vector<std::shared_ptr<grpc::Channel>>& channels() const { return channels_; }

  // Index of the channel for the next call: the next one in rotation that is
  // connected, or the next one in rotation when none is (that call then waits
  // for its connection or fails). Undefined for an empty list.
  size_t Pick() const;

 private:
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  mutable std::atomic<size_t> next_{0};
};

// The largest answer a peer may send. The biggest real answers are a task
// or a record document of a few kilobytes; 16 MiB leaves room for any of
// them and keeps a faulty peer from making a worker buffer up to 2 GiB. A
// larger answer fails its call with ResourceExhausted.
inline constexpr int kMaxGrpcAnswerSize = 16 << 20;
// Requests are the worker's own and bounded only by gRPC's 2^31 - 1 bytes.
inline constexpr int kMaxGrpcRequestSize = 2147483647;
// How long a keepalive ping may wait for its answer before the connection
// is taken for dead.
inline constexpr int kKeepAliveTimeoutMs = 20'000;

// Builds the connection described by cfg. Nothing is dialled here: a peer
// that is down shows up later as failing calls. Errors: an unparsable client
// key pair, no certificate for the trust pool.
Result<std::shared_ptr<GrpcChannel>> NewGrpcChannel(const GRPCClient& cfg);

// "rpc error: code = <Name> desc = <message>", the text peers and task
// reports compare against.
std::string StatusText(const grpc::Status& status);
std::string_view StatusCodeName(grpc::StatusCode code);
// The name, or "Code(<n>)" for a code without one.
std::string StatusCodeText(grpc::StatusCode code);
inline Error StatusError(const grpc::Status& status) { return Error::New(StatusText(status)); }

// The generated stubs of one service, one per channel of the connection.
template <class Service>
class Stubs {
 public:
  using Stub = typename Service::Stub;

  explicit Stubs(std::shared_ptr<GrpcChannel> channel) : channel_(std::move(channel)) {
    for (const auto& c : channel_->channels()) stubs_.push_back(Service::NewStub(c));
  }

  // Runs one unary call on the next stub with a prepared client context.
  // call(stub, client_context) returns the call's status. Failed calls are
  // counted (castrel_peer_call_failures_total).
  template <class F>
  grpc::Status Call(grpc::ClientContext& cc, F&& call) const {
    if (stubs_.empty()) return Counted(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no addresses configured for this peer"));
    return Counted(call(*stubs_[channel_->Pick()], &cc));
  }

  // Same with a deadline (when ctx has one). A deadline already passed
  // fails at once, without reaching the peer.
  template <class F>
  grpc::Status Call(const Context& ctx, F&& call) const {
    grpc::ClientContext cc;
    if (ctx.deadline()) {
      auto left = *ctx.deadline() - Context::Clock::now();
      if (left <= Context::Clock::duration::zero())
        return Counted(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"));
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    return Call(cc, std::forward<F>(call));
  }

 private:
  // A peer's "nothing there" (kPeerNotFound) is an answer, not a failed call.
  static grpc::Status Counted(grpc::Status s) {
    if (!s.ok() && !(s.error_code() == grpc::StatusCode::UNKNOWN && s.error_message() == kPeerNotFound))
      CountPeerCallFailure(Service::service_full_name(), StatusCodeText(s.error_code()));
    return s;
  }

  std::shared_ptr<GrpcChannel> channel_;
  std::vector<std::unique_ptr<Stub>> stubs_;
};

// Protobuf timestamps; an absent timestamp reads as the Unix epoch.
Time FromTimestamp(const google::protobuf::Timestamp& ts);
google::protobuf::Timestamp ToTimestamp(Time t);

// Identifier text from a reply. ParseId requires valid UUID text; ParseRef
// also accepts the empty text as the nil UUID (an unset reference). The
// error names the field and shows at most 64 characters of the text.
Result<Uuid> ParseId(std::string_view field, std::string_view text);
Result<Uuid> ParseRef(std::string_view field, std::string_view text);

}  // namespace castrel
