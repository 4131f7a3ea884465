/*
 * Turns the configured time-outs into contexts with deadlines. Bounded is the common path: it
 * starts from a background context and adds the shutdown moment and the thread's bound where they
 * are set, so the earliest of them wins. The shutdown moment is one atomic shared by all threads
 * and the bound is thread-local, so no lock is needed.
 */
#include "results/call_deadlines.h"

#include <limits>

namespace castrel {
namespace {

using Clock = Context::Clock;
// Means no stop has begun. As the largest count it also lets the first BeginStop compare as
// earlier without a special case.
constexpr Clock::rep kRunning = std::numeric_limits<Clock::rep>::max();

// The ThreadBound of this thread, if any.
thread_local std::optional<Clock::time_point> t_bound;

}  // namespace

CallDeadlines::ThreadBound::ThreadBound(Clock::duration bound) : previous_(t_bound) {
  if (bound <= Clock::duration::zero()) return;
  const auto at = Clock::now() + bound;
  // Nested bounds only tighten: inside one with 30 s left, a new bound of 60 s changes nothing,
  // while one of 5 s applies until its destructor puts the saved value back.
  if (!t_bound || at < *t_bound) t_bound = at;
}

CallDeadlines::ThreadBound::~ThreadBound() { t_bound = previous_; }

CallDeadlines::CallDeadlines(const Config& cfg) : stop_at_(kRunning) {
  for (const auto& [name, peer] : cfg.services.grpc) {
    if (peer.request_time_out <= Duration::zero()) continue;
    const auto t = std::chrono::duration_cast<Clock::duration>(peer.request_time_out);
    timeouts_.emplace(name, t);
    if (t > longest_) longest_ = t;
  }
  // With no positive time-out configured, a store call's deadline would otherwise be the moment it
  // was made.
  if (longest_ <= Clock::duration::zero()) longest_ = kDefaultPeerTimeout;
}

Clock::duration CallDeadlines::PeerTimeout(std::string_view peer) const {
  auto it = timeouts_.find(peer);
  return it == timeouts_.end() ? std::chrono::duration_cast<Clock::duration>(kDefaultPeerTimeout) : it->second;
}

Context CallDeadlines::Bounded(Clock::duration timeout) const {
  Context c = Context::Background().WithTimeout(timeout);
  const Clock::rep stop = stop_at_.load();
  if (stop != kRunning) c = c.WithDeadline(Clock::time_point(Clock::duration(stop)));
  if (t_bound) c = c.WithDeadline(*t_bound);
  return c;
}

Context CallDeadlines::Peer(std::string_view peer) const { return Bounded(PeerTimeout(peer)); }
Context CallDeadlines::Peer(const Context& parent, std::string_view peer) const {
  // The dereference relies on Bounded, which sets a deadline on each context it returns.
  return parent.WithDeadline(*Peer(peer).deadline());
}
Context CallDeadlines::Store() const { return Bounded(longest_); }
Context CallDeadlines::Http(const Context& parent) const { return parent.WithDeadline(*Store().deadline()); }

void CallDeadlines::BeginStop(Clock::duration grace) {
  Clock::rep want = (Clock::now() + grace).time_since_epoch().count();
  Clock::rep cur = stop_at_.load();
  // Only the first stop counts: a later one must not extend the grace.
  while (want < cur && !stop_at_.compare_exchange_weak(cur, want)) {
  }
}

bool CallDeadlines::Stopping() const { return stop_at_.load() != kRunning; }

bool CallDeadlines::StopPassed() const {
  const Clock::rep stop = stop_at_.load();
  return stop != kRunning && Clock::now().time_since_epoch().count() >= stop;
}

Context CallDeadlines::FinalReport() const {
  // Goes round Bounded on purpose: neither the stop moment nor a ThreadBound shortens this call.
  return Context::Background().WithTimeout(PeerTimeout(kTaskServicePeer));
}

}  // namespace castrel
