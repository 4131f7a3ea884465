// A task processor: the work behind one task type.
//
// Contract:
//  - one instance serves every task of its type, on many workers at once, so
//    Process must be thread-safe (processors hold only read-only state);
//  - `work_dir` belongs to this task alone: it exists and is empty (it marks
//    the task as running, for the next start to report should the worker be
//    killed), the processor creates what it needs below it, and the runtime
//    removes it with everything in it when Process returns (and at shutdown
//    for a task still running). Nothing else in the working directory is
//    the task's;
//  - the returned Error's text becomes the task's error text unchanged; the
//    runtime reports the status, the processor never reports its own;
//  - Reported follows once the task service has taken that report (one
//    left pending follows when it lands, or is given up): work that sets the
//    task's status later, such as a result checker or the processing mark
//    after an announcement, starts there, so its statuses always land after
//    the report.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "domain/records.h"

namespace castrel {

// The error of a task, or of a result, that the shutdown cut short.
inline constexpr std::string_view kWorkerStopped = "worker stopped";

class TaskProcessor {
 public:
  virtual ~TaskProcessor() = default;
  virtual Error Process(const Context& ctx, const CustomTask& task, const std::string& work_dir) = 0;
  virtual void Reported(const CustomTask& /*task*/, const Error& /*outcome*/) {}
};

// Task type (exact text) → processor. Built once at start-up, read-only after.
using ProcessorTable = std::map<std::string, std::shared_ptr<TaskProcessor>, std::less<>>;

// A processor made of a function, for stand-ins and tests.
class FunctionProcessor final : public TaskProcessor {
 public:
  using Fn = std::function<Error(const Context&, const CustomTask&, const std::string& work_dir)>;
  explicit FunctionProcessor(Fn fn) : fn_(std::move(fn)) {}
  Error Process(const Context& ctx, const CustomTask& task, const std::string& work_dir) override {
    return fn_(ctx, task, work_dir);
  }

 private:
  Fn fn_;
};

inline std::shared_ptr<TaskProcessor> MakeProcessor(FunctionProcessor::Fn fn) {
  return std::make_shared<FunctionProcessor>(std::move(fn));
}

}  // namespace castrel
