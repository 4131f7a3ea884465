// The kelvo result checkers: one per accepted kelvo start, each a timer on
// one shared scheduler that wakes every `period` to look for the result in
// the "speech-to-text" store, publishes it beside the record and sets the
// task's final status.
//
// Each pending checker is also a small file in a journal under
// <working_directory>/checkers/, written before its first cycle and removed
// when it ends, so a worker restarted while checkers were pending resumes
// them (Start reads the journal); one whose deadline passed meanwhile ends
// in its first cycle with "checking time is expired".
//
// Every checker works in a directory of its own,
// <working_directory>/checkers/work/<checker id>/, holding only its one
// result file, so the subtitles and summary checkers of one package, or two
// starts of one task, never upload or remove each other's files; its journal
// entry is <checker id>.json. An entry left half written by a stopped
// worker (".tmp") is removed at start.
//
// DLP submissions run on a small executor of their own (see submissions_).
//
// Every peer and store call of a cycle has a deadline (CallDeadlines), so a
// cycle under way when the worker stops ends within the shutdown grace; a
// failure the shutdown caused ends nothing: the checker stays journaled.
//
// Thread-safety: Add may be called from any task worker. BeginStop starts
// no further cycle; Stop also waits for the cycles under way. Both leave the
// journal as it is.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "results/backend_deps.h"
#include "results/call_deadlines.h"
#include "recognition/kelvo/kelvo.h"
#include "recognition/kelvo/scheduler.h"

namespace castrel {

// The scheduler's runner threads: a cycle is a store read or two, so two
// runners keep thousands of pending checkers on time.
inline constexpr int kCheckerRunners = 2;

// The ports and deadlines every back end is built over, and the kelvo
// service.
struct ResultCheckerDeps : BackendDeps {
  std::shared_ptr<KelvoAPI> kelvo;
  int runners = kCheckerRunners;
};

class ResultCheckers : public std::enable_shared_from_this<ResultCheckers> {
 public:
  // Makes the journal directory and clears checker work left by an earlier
  // run; Resume then schedules the journal's checkers. Start does both.
  static Result<std::shared_ptr<ResultCheckers>> Make(ResultCheckerDeps deps);
  void Resume();
  static Result<std::shared_ptr<ResultCheckers>> Start(ResultCheckerDeps deps);
  ~ResultCheckers();

  // The kelvo client whose accepted starts become checkers here.
  KelvoClient& kelvo() { return *kelvo_; }

  // Journals the checker and holds it until Release: the task loop reports
  // the start task's own outcome first, so the checker's statuses
  // (processing, then its outcome) always come after that report. When the
  // journal cannot be written the checker still runs (it would only be lost
  // on a restart); the failure is logged.
  void Add(const KelvoCheck& check);
  // After the start task's report: schedules the first cycle of a checker
  // held for `task_id` at once, or drops it when the task failed.
  void Release(const Uuid& task_id, bool task_succeeded);

  void BeginStop();
  void Stop();
  // Checkers not yet ended.
  int pending() const { return pending_.load(); }

  // Where checkers are journaled and where they work.
  static std::string JournalDir(const Application& app);

 private:
  struct Checker;
  explicit ResultCheckers(ResultCheckerDeps deps);
  void Schedule(std::shared_ptr<Checker> c, TimerScheduler::Clock::duration delay);
  // One check of a pending result; true: run again next period.
  bool Cycle(Checker& c);
  // The steps of a cycle. StillWanted: the task marked processing (once),
  // its deadline and the kelvo state (every few cycles); false when the
  // checker has ended.
  bool StillWanted(Checker& c);
  void SubmitToDlp(const Checker& c, const std::string& text, const std::string& owner);
  // Publishes `text` beside the record; true when it must be tried again.
  bool Publish(Checker& c, std::string text, const Record& record);
  // Sets the task's error, unless the shutdown is under way (then the
  // checker stays journaled for the next start).
  void SetError(Checker& c, const std::string& text, const char* what);
  void End(const Checker& c);
  std::string JournalPath(const Checker& c) const;
  std::string WorkDir(const Checker& c) const;
  Error Journal(const Checker& c);

  ResultCheckerDeps d_;
  std::shared_ptr<const Logger> log_;  // "checkSubtitles"
  std::chrono::nanoseconds period_;
  std::string journal_dir_;
  std::unique_ptr<KelvoClient> kelvo_;
  std::atomic<int> pending_{0};
  // DLP submissions: two threads of their own, so a DLP adapter that does
  // not answer holds up only other submissions (each ends by its deadline),
  // never a checker's expiry or publication. At most kMaxQueuedSubmissions
  // wait; more are dropped with a log line.
  TimerScheduler submissions_{2};
  std::mutex held_mu_;
  std::multimap<std::string, std::shared_ptr<Checker>> held_;  // by task id; guarded by held_mu_
  TimerScheduler scheduler_;  // last: stopped and joined before the rest goes
};

}  // namespace castrel
