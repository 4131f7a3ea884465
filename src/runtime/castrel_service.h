// The service object: the task loop, dispatch by task type and shutdown.
//
// The processors come from start-up as a table (runtime/processor_table.h);
// this object knows them only through the TaskProcessor port. Every task
// gets a local root of its own, <working_directory>/tasks/<task id>, which is
// removed when its processor returns. The configuration, the task service and
// the table are fixed at construction and only read afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tracing.h"
#include "config/config.h"
#include "domain/records.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "ports/processor.h"
#include "runtime/pending_reports.h"

namespace castrel {

class TaskWorkers;  // runtime/task_workers.h

// The error of a task that an earlier run of the worker was killed in the
// middle of (SIGKILL, the out-of-memory killer), reported by the next start.
inline constexpr std::string_view kWorkerRestarted = "worker restarted: the task was interrupted";


class CastrelService {
 public:
  CastrelService(std::shared_ptr<const Config> cfg, std::shared_ptr<TaskService> task_service,
                 ProcessorTable processors, std::shared_ptr<const Logger> logger, std::shared_ptr<Tracer> tracer);

  // Reports the tasks an earlier run was killed in the middle of, then runs
  // the task loop until BeginStop.
  Error Start();

  // What the tasks need besides the task service (the object stores): while
  // `ready` returns an error no task is fetched, as after an empty fetch, so
  // a store outage holds the queue instead of failing it. Set before Start.
  void FetchOnlyWhile(std::function<Error()> ready) { fetch_gate_ = std::move(ready); }

  // Each root left below <working_directory>/tasks by an earlier run names
  // a task that run never reported: unless that run kept the task's outcome
  // as a pending report (it ended the work, then could not report it), it is
  // reported failed with kWorkerRestarted, once, and the root removed. A root
  // that names no task is removed and logged. Every pending report is then
  // sent; one that cannot be sent stays pending, for the loop (and the next
  // start) to send again. Only for a working directory this process holds
  // locked, or that is declared its alone (WorkingDirectoryLock), before the
  // loop runs.
  void RecoverInterruptedTasks();

  // Sends the pending status reports that are due (backoff between rounds)
  // and gives up on those older than application.report_retry_time. The
  // loop calls it on every turn, and through the drain.
  void SendPendingReports();

  // One pass of the loop: fetches while slots are free and starts one worker
  // per task on `workers`. Returns true when the queue was empty, the fetch
  // failed or the service is stopping (the caller then pauses).
  // Exposed so tests can drive the loop without its timers.
  bool PollOnce(TaskWorkers& workers);
  int InFlight() const { return in_flight_.load(); }

  // Runs one fetched task on the calling thread: span, dispatch, status
  // report, metrics and closing log line. The caller has counted the task in
  // flight; RunTask releases it.
  void RunTask(const CustomTask& task);

  // Shutdown, in steps so the caller can drain and end child processes
  // between them. BeginStop stops fetching (a task fetched as it begins is
  // reported stopped at once); the tasks in flight run on and report their
  // own outcome, and Idle tells when none is left. AbandonTasks marks the
  // ones still running as ended by the shutdown: a failure from then on is
  // reported as kWorkerStopped, whatever the processor returned (the caller
  // then ends their commands). FinishStop abandons them too, waits up to
  // `grace` for tasks in flight, reports those still running as failed with
  // kWorkerStopped, waits up to `grace` again for reports under way, and
  // removes the abandoned tasks' roots. RemoveLocalRecords removes
  // <working_directory>/records, once every other thread that writes there
  // (the results consumer) has ended. Nothing else is touched.
  void BeginStop();
  // No task in flight, no fetch under way and no status report pending.
  bool Idle() const { return in_flight_.load() == 0 && !polling_.load() && pending_.Count() == 0; }
  void AbandonTasks();
  void FinishStop(std::chrono::milliseconds grace);
  void RemoveLocalRecords();

  // The local root of a task.
  std::string TaskRoot(const Uuid& task_id) const;

 private:
  // A task between fetch and report. `reported` is claimed once, by the
  // task's worker or by FinishStop, whichever comes first.
  enum ReportState { kPending, kSending, kSent };
  struct Running {
    CustomTask task;
    std::string root;
    std::string metric_type;  // counted under this type once reported; "" for none
    std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    std::atomic<int> report{kPending};
  };

  // Registers a fetched task (before its worker starts, so shutdown sees it).
  bool FetchGateOpen(const Logger& log);
  std::shared_ptr<Running> Enroll(const CustomTask& task);
  void release(const Running& run);
  void Execute(std::shared_ptr<Running> run);
  // Sends the outcome unless someone else has; the failure of the sending.
  // The outcome is kept as a pending report first and forgotten once it has
  // landed, so a failed sending is tried again.
  Error Report(const Context& ctx, Running& run, const Error& outcome);
  // Report in two steps: claims the report and keeps the outcome on disk
  // (nullopt: someone else has claimed it), then sends it.
  std::optional<PendingReport> Claim(Running& run, const Error& outcome);
  Error SendClaimed(const Context& ctx, Running& run, const PendingReport& report);
  PendingReport Pending(const Running& run, const Error& outcome) const;
  void Keep(const PendingReport& report);
  // Up to `attempts` sendings within ctx; on success the report is dropped
  // and the task counted.
  Error Send(const Context& ctx, const PendingReport& report, int attempts);
  bool IsRunning(const Uuid& task_id);
  // Sleeps up to `d`, less once the stop has begun: one wake-up per pause,
  // so a waiting worker costs next to no CPU.
  void SleepUnlessStopping(std::chrono::milliseconds d);

  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<TaskService> task_service_;
  ProcessorTable processors_;
  std::shared_ptr<const Logger> logger_;  // "castrel service"
  std::shared_ptr<Tracer> tracer_;        // "processing"
  std::atomic<int> in_flight_{0};         // tasks fetched and not yet finished
  std::atomic<bool> stopping_{false};     // no more fetching
  std::atomic<bool> abandoning_{false};   // the tasks' commands are being ended
  std::atomic<bool> polling_{false};      // the loop is inside PollOnce
  std::function<Error()> fetch_gate_;     // set before Start, then only read
  bool gate_closed_ = false;              // the loop's own: the gate said no last time
  PendingReports pending_;
  // The loop's own: when the pending reports are next sent, and the pause after.
  std::chrono::steady_clock::time_point next_pending_round_{};
  std::chrono::milliseconds pending_pause_{1000};
  std::mutex wake_mu_;                    // orders the stop with the loop's sleeps
  std::condition_variable wake_;

  std::mutex mu_;
  std::map<const Running*, std::shared_ptr<Running>> running_;  // guarded by mu_

  // Tasks whose report is pending: their processor hears Reported once it
  // lands (or is given up), by task id.
  struct Unreported {
    CustomTask task;
    Error outcome;
    std::shared_ptr<TaskProcessor> processor;
  };
  void ReportedNow(const Uuid& task_id);
  std::mutex unreported_mu_;
  std::map<std::string, Unreported> unreported_;  // guarded by unreported_mu_
};

std::shared_ptr<CastrelService> NewCastrelService(std::shared_ptr<const Config> cfg,
                                                  std::shared_ptr<TaskService> task_service,
                                                  ProcessorTable processors, std::shared_ptr<const Logger> logger,
                                                  std::shared_ptr<Tracer> tracer);

}  // namespace castrel
