// Status reports the task service has not acknowledged yet, kept on disk
// beside the task roots (<working_directory>/reports/<task id>.json) from
// before a task's root is removed until the report lands, so that neither a
// task service outage nor a kill between the end of the work and the report
// loses a task's outcome: the running worker sends them again, and the next
// start sends what a killed one left.
//
// Thread-safety: every method may be called from any thread; one file per
// task, written aside and renamed into place, so a reader never sees half a
// report.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/uuid.h"

namespace castrel {

struct PendingReport {
  Uuid task_id;
  std::optional<std::string> error;  // nullopt: the task succeeded
  std::string metric_type;           // the type the task is counted under; "" for none
  double seconds = 0;                // the task's run time, for the duration metric
  std::chrono::system_clock::time_point kept_at{};
};

class PendingReports {
 public:
  explicit PendingReports(std::string dir) : dir_(std::move(dir)) {}

  // Writes (or replaces) the task's report. Errors name the file.
  Error Keep(const PendingReport& report);
  // Forgets the task's report once it has landed.
  void Drop(const Uuid& task_id);
  std::optional<PendingReport> Find(const Uuid& task_id) const;
  // Every report kept, oldest first; a file that does not decode is removed
  // and logged by the caller through `unreadable`.
  std::vector<PendingReport> All(std::vector<std::string>* unreadable = nullptr) const;
  size_t Count() const;

 private:
  std::string PathOf(const Uuid& task_id) const;

  std::string dir_;
  mutable std::mutex mu_;  // orders a Keep's rename with a Drop of the same task
};

}  // namespace castrel
