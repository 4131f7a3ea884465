// The deadlines of the peer and store calls that the kelvo result checkers
// and the Kafka results consumer make outside any task: each peer call ends
// within its service's `requestTimeOut` (10 s when unset), each store call
// within the largest of those (the stores have no time-out of their own, and
// the documents these threads move are small), and once shutdown has begun
// no call made after it outlives the shutdown grace.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/config.h"

namespace castrel {

// The services.grpc entries these calls go to.
inline constexpr std::string_view kTaskServicePeer = "task_service";
inline constexpr std::string_view kVideoApiPeer = "api_video_service";
inline constexpr std::string_view kClientApiPeer = "client_api";
inline constexpr std::string_view kConferencePeer = "conference";
inline constexpr std::string_view kDlpPeer = "dpl_adapter_service";

class CallDeadlines {
 public:
  static constexpr std::chrono::seconds kDefaultPeerTimeout{10};

  explicit CallDeadlines(const Config& cfg);

  // A context for one call to `peer` (a services.grpc name).
  Context Peer(std::string_view peer) const;
  // The same for a call made inside `parent` (a task's context): its
  // deadline, if earlier, and its logger stay.
  Context Peer(const Context& parent, std::string_view peer) const;
  // A context for one object-store call.
  Context Store() const;
  // A context for one call to the kelvo service, bounded as a store call,
  // and by `parent`'s deadline when that is earlier.
  Context Http(const Context& parent = Context::Background()) const;

  // While it lives, every call made on the thread that made it (through the
  // contexts above) ends within `bound` from its making: the bound of one
  // result's handling. A bound that is not positive bounds nothing.
  class ThreadBound {
   public:
    explicit ThreadBound(Context::Clock::duration bound);
    ~ThreadBound();
    ThreadBound(const ThreadBound&) = delete;
    ThreadBound& operator=(const ThreadBound&) = delete;

   private:
    std::optional<Context::Clock::time_point> previous_;
  };

  // From now on no call gets a deadline later than now + grace.
  void BeginStop(Context::Clock::duration grace);
  bool Stopping() const;
  // The grace is over: a call made now fails at once.
  bool StopPassed() const;
  // A context for the one status report that says a result was cut short
  // by the shutdown: the task service's own time-out, past the grace.
  Context FinalReport() const;

 private:
  Context Bounded(Context::Clock::duration timeout) const;
  Context::Clock::duration PeerTimeout(std::string_view peer) const;

  std::map<std::string, Context::Clock::duration, std::less<>> timeouts_;
  Context::Clock::duration longest_{};  // of the configured time-outs
  // The end of the shutdown grace as a steady-clock count; max while running.
  std::atomic<Context::Clock::rep> stop_at_;
};

}  // namespace castrel
