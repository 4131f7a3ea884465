// A long-lived part of the worker: the task loop, the operations HTTP server,
// a recognition back end's background part. The runtime keeps them in one
// ordered list; adding a part is one entry in that list.
//
// Contract (the runtime calls, on start-up's thread only):
//  - Start once, in the list's order, after every part is built; a part
//    that fails after start asks for the stop itself (RequestStop);
//  - BeginStop in reverse order when the stop begins: no new work starts,
//    work in flight runs on (the drain). It may come more than once, and
//    without a Start (a stop before start is a no-op);
//  - Idle: nothing of this part is in flight; the drain ends once every
//    part is idle or its time is over;
//  - Abandon in reverse order once the drain is over: work still in flight
//    is cut short from now (it ends as "worker stopped");
//  - Stop in reverse order: ends what is left and joins every thread the
//    part started, by `bound`. False when a thread is still running past
//    it: the process must then end without destructors.
#pragma once

#include <chrono>
#include <string_view>

namespace castrel {

class Component {
 public:
  virtual ~Component() = default;
  // Names the part in the stop's log lines.
  virtual std::string_view Name() const = 0;
  virtual void Start() = 0;
  virtual void BeginStop() {}
  virtual bool Idle() const { return true; }
  virtual void Abandon() {}
  virtual bool Stop(std::chrono::steady_clock::time_point bound) = 0;
};

}  // namespace castrel
