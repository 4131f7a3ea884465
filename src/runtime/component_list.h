// The worker's long-lived parts in one ordered list (the contract of a part
// is ports/component.h). A part comes after the parts it uses: it starts
// after them and stops before them, so the HTTP server, which answers
// probes through every other part's stop, comes first, and the task loop,
// whose tasks use the recognition back ends, comes last.
//
// Each phase runs once, on start-up's thread, over the parts started:
// Start in the list's order; BeginStop, Abandon and Stop in reverse. A
// phase called before the one it follows runs that one first, so a Stop
// alone (the destructor's) still begins the stop and abandons the work.
// Idle holds once every part is idle. The runtime's own cut of the work in
// flight (call deadlines, media commands) goes between Abandon and Stop.
//
// A part whose Stop returns false still has a thread running past the
// bound, which may be using the parts before it (the back ends, the shared
// local records): those are left as they are, not stopped under it, and
// Stop returns false at once, naming the part in its log line; the process
// must then end without destructors.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ops/logging/logger.h"
#include "ports/component.h"

namespace castrel {

class ComponentList {
 public:
  explicit ComponentList(std::shared_ptr<const Logger> log) : log_(std::move(log)) {}
  // Destroys the parts in reverse order, as a part may use the parts before
  // it until its end. Stopping is the owner's, with its bound, before that.
  ~ComponentList();
  ComponentList(const ComponentList&) = delete;
  ComponentList& operator=(const ComponentList&) = delete;

  // Appends a part; before Start only.
  void Add(std::shared_ptr<Component> part) { parts_.push_back(std::move(part)); }

  void Start();
  void BeginStop();
  bool Idle() const { return Busy().empty(); }
  // The names of the parts not idle, in the list's order: for the drain's
  // log lines.
  std::string Busy() const;
  void Abandon();
  // True once every part has stopped by `bound` (or nothing was started);
  // a later call stops nothing more and says the same.
  bool Stop(std::chrono::steady_clock::time_point bound);
  bool Started() const { return phase_ != Phase::kBuilt; }

 private:
  enum class Phase { kBuilt, kStarted, kStopping, kAbandoned, kStopped };

  std::shared_ptr<const Logger> log_;
  std::vector<std::shared_ptr<Component>> parts_;
  Phase phase_ = Phase::kBuilt;
  bool all_stopped_ = true;
};

}  // namespace castrel
