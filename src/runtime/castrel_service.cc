// The task loop: polls the task service within the worker limit, runs each
// task on a worker of its own and reports its outcome once.
#include "runtime/castrel_service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/path.h"
#include "base/time_text.h"
#include "ops/metrics/metrics.h"
#include "ops/metrics/work_metrics.h"
#include "runtime/task_workers.h"

namespace castrel {
namespace {

constexpr const char* kMethodName = "ConvertRecordToHls";

// The task loop's own calls to the task service (fetch, status report) end
// within the peer's request time-out, so a connection dropped without a
// word holds the loop for seconds, not for the kernel's retransmissions.
constexpr std::chrono::seconds kDefaultTaskCallTimeout{10};

// Attempts at one status report, and the pause between them.
constexpr int kReportAttempts = 3;
constexpr std::chrono::milliseconds kReportPause{500};
// Rounds of the pending reports: the pause doubles while any is owed.
constexpr std::chrono::milliseconds kFirstPendingPause{1000};
constexpr std::chrono::milliseconds kLongestPendingPause{30000};

Context::Clock::duration TaskCallTimeout(const Config& cfg) {
  auto it = cfg.services.grpc.find("task_service");
  if (it == cfg.services.grpc.end() || it->second.request_time_out <= Duration::zero()) return kDefaultTaskCallTimeout;
  return std::chrono::duration_cast<Context::Clock::duration>(it->second.request_time_out);
}

void RemoveTree(const std::string& path, const Logger& log) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) log.Error(fmt::format("remove {}: {}", path, ec.message()));
}

// Makes a task's local root, empty, and removes it on every way out of its
// worker.
class RootGuard {
 public:
  RootGuard(std::string root, const Logger& log) : root_(std::move(root)), log_(log) {
    RemoveTree(root_, log_);  // a leftover of a worker that was killed
    // The root marks the task as running: a worker killed now leaves it for
    // the next start to report.
    if (Error e = MakeDirectories(root_)) log_.Error(e.message());
  }
  ~RootGuard() { RemoveTree(root_, log_); }
  RootGuard(const RootGuard&) = delete;
  RootGuard& operator=(const RootGuard&) = delete;

 private:
  std::string root_;
  const Logger& log_;
};

}  // namespace

CastrelService::CastrelService(std::shared_ptr<const Config> cfg, std::shared_ptr<TaskService> task_service,
                               ProcessorTable processors, std::shared_ptr<const Logger> logger,
                               std::shared_ptr<Tracer> tracer)
    : cfg_(std::move(cfg)),
      task_service_(std::move(task_service)),
      processors_(std::move(processors)),
      logger_(std::move(logger)),
      tracer_(std::move(tracer)),
      pending_(JoinPath({cfg_->application.working_directory, "reports"})) {
  std::vector<std::string> types;
  for (const auto& [type, processor] : processors_) types.push_back(type);
  DeclareTaskTypes(types);
}

std::shared_ptr<CastrelService> NewCastrelService(std::shared_ptr<const Config> cfg,
                                                  std::shared_ptr<TaskService> task_service,
                                                  ProcessorTable processors, std::shared_ptr<const Logger> logger,
                                                  std::shared_ptr<Tracer> tracer) {
  return std::make_shared<CastrelService>(std::move(cfg), std::move(task_service), std::move(processors),
                                          logger->Named("castrel service"),
                                          tracer ? std::move(tracer) : NoopTracer());
}

std::string CastrelService::TaskRoot(const Uuid& task_id) const {
  return JoinPath({cfg_->application.working_directory, "tasks", task_id.str()});
}

bool CastrelService::PollOnce(TaskWorkers& workers) {
  // Marked before stopping_ is read, so that Idle, read after BeginStop,
  // never misses a fetch about to begin.
  polling_.store(true);
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{polling_};
  if (stopping_.load()) return true;
  auto log = logger_->Named("start castrel");
  int free = cfg_->application.max_tasks_processing_count - in_flight_.load();
  if (free > 0 && !FetchGateOpen(*log)) return true;
  while (free > 0 && !stopping_.load()) {
    auto task = task_service_->FetchCustomTask(Context::Background().WithLogger(logger_).WithTimeout(TaskCallTimeout(*cfg_)));
    if (!task) {
      // The task service's way of saying the queue is empty.
      if (!task.error().Contains(kPeerNotFound)) log->Error(Error::Wrap("DB error", task.error()).message());
      return true;
    }
    auto run = Enroll(*task);
    if (stopping_.load()) {
      // Taken from the queue as the shutdown began: it must not start work,
      // and it must not stay taken without a status.
      // A failure is logged and stays pending.
      (void)Report(Context::Background().WithLogger(logger_), *run, Error::New(std::string(kWorkerStopped)));
      release(*run);
      return true;
    }
    in_flight_.fetch_add(1);
    try {
      workers.Spawn([this, run] { Execute(run); });
    } catch (const std::exception& e) {
      // No thread to be had: the task is already taken from the queue, so it
      // runs here rather than being lost (Execute releases its slot).
      log->Error(fmt::format("cannot start a task worker: {}", e.what()));
      Execute(run);
    }
    --free;
  }
  return false;
}

bool CastrelService::FetchGateOpen(const Logger& log) {
  if (!fetch_gate_) return true;
  Error unready = fetch_gate_();
  if (unready && !std::exchange(gate_closed_, true))
    log.Warn("an object store is unreachable: no task is taken until it answers", {ErrField(unready)});
  if (!unready && std::exchange(gate_closed_, false)) log.Info("the object stores answer again: taking tasks");
  return !unready;
}

std::shared_ptr<CastrelService::Running> CastrelService::Enroll(const CustomTask& task) {
  auto run = std::make_shared<Running>();
  run->task = task;
  run->root = TaskRoot(task.id);
  std::lock_guard lock(mu_);
  // The same task handed out twice at once gets a root of its own too.
  for (const auto& [key, other] : running_)
    if (other->root == run->root) run->root += "-" + Uuid::NewRandom().str();
  running_[run.get()] = run;
  return run;
}

void CastrelService::release(const Running& run) {
  std::lock_guard lock(mu_);
  running_.erase(&run);
}

Error CastrelService::Report(const Context& ctx, Running& run, const Error& outcome) {
  auto report = Claim(run, outcome);
  return report ? SendClaimed(ctx, run, *report) : Error();  // else reported by someone else
}

std::optional<PendingReport> CastrelService::Claim(Running& run, const Error& outcome) {
  int pending = kPending;
  if (!run.report.compare_exchange_strong(pending, kSending)) return std::nullopt;
  PendingReport report = Pending(run, outcome);
  Keep(report);
  return report;
}

Error CastrelService::SendClaimed(const Context& ctx, Running& run, const PendingReport& report) {
  // A report only sets the status the task ended in, so sending it again is
  // harmless, while a lost one leaves the task taken for ever: a failed report
  // (a time-out, a peer briefly away) is sent again at once a few times, then
  // stays pending for the loop to send for application.report_retry_time.
  Error sent = Send(ctx, report, kReportAttempts);
  run.report.store(kSent);
  // The task service keeps the task as it had it: say which task and what
  // it was not told yet.
  if (sent)
    logger_->Named("start castrel")
        ->Error(fmt::format("status report of task {} not taken, outcome {}, kept to be sent again: {}",
                            run.task.id.str(), report.error ? "error: " + *report.error : std::string("success"),
                            sent.message()));
  return sent;
}

PendingReport CastrelService::Pending(const Running& run, const Error& outcome) const {
  return {.task_id = run.task.id,
          .error = outcome ? std::optional<std::string>(outcome.message()) : std::nullopt,
          .metric_type = run.metric_type,
          .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.begin).count(),
          .kept_at = std::chrono::system_clock::now()};
}

void CastrelService::Keep(const PendingReport& report) {
  // Without the file the report is still sent; only a kill before it lands
  // would lose it, as before pending reports were kept.
  if (Error e = pending_.Keep(report))
    logger_->Named("start castrel")
        ->Error(fmt::format("status report of task {} not kept on disk: {}", report.task_id.str(), e.message()));
  SetPendingStatusReports(pending_.Count());
}

Error CastrelService::Send(const Context& ctx, const PendingReport& report, int attempts) {
  Error sent;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const Context call = ctx.WithTimeout(TaskCallTimeout(*cfg_));
    sent = report.error ? task_service_->UpdateTaskStatusToError(call, report.task_id, *report.error)
                        : task_service_->UpdateTaskStatusToSuccess(call, report.task_id);
    if (!sent || attempt == attempts) break;
    logger_->Named("start castrel")
        ->Warn(fmt::format("status report of task {} failed (attempt {} of {}): {}", report.task_id.str(), attempt,
                           attempts, sent.message()));
    const auto resume = Context::Clock::now() + kReportPause;
    if (ctx.deadline() && *ctx.deadline() <= resume) break;
    std::this_thread::sleep_until(resume);
  }
  if (sent) return sent;
  pending_.Drop(report.task_id);
  SetPendingStatusReports(pending_.Count());
  // A task counts once the task service has its outcome.
  if (!report.metric_type.empty()) ObserveTaskFinished(report.metric_type, !report.error, report.seconds);
  return {};
}

bool CastrelService::IsRunning(const Uuid& task_id) {
  std::lock_guard lock(mu_);
  return std::any_of(running_.begin(), running_.end(), [&](const auto& r) { return r.second->task.id == task_id; });
}

void CastrelService::SendPendingReports() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_pending_round_) return;
  auto log = logger_->Named("start castrel");
  std::vector<std::string> unreadable;
  const auto reports = pending_.All(&unreadable);
  for (const auto& path : unreadable) log->Error(fmt::format("{} is no status report: removed", path));
  bool owed = false;
  for (const auto& report : reports) {
    // A task still in flight sends its own (a stop may yet change it).
    if (IsRunning(report.task_id)) continue;
    if (!Send(Context::Background().WithLogger(logger_), report, 1)) {
      log->Info(fmt::format("pending status report of task {} sent", report.task_id.str()));
      ReportedNow(report.task_id);
      continue;
    }
    if (std::chrono::system_clock::now() - report.kept_at >= cfg_->application.report_retry_time) {
      log->Error(fmt::format("status report of task {} given up after {}: the task service never took it",
                             report.task_id.str(), DurationText(cfg_->application.report_retry_time)));
      pending_.Drop(report.task_id);
      ReportedNow(report.task_id);
      continue;
    }
    owed = true;
  }
  SetPendingStatusReports(pending_.Count());
  pending_pause_ = owed ? std::min(pending_pause_ * 2, kLongestPendingPause) : kFirstPendingPause;
  next_pending_round_ = std::chrono::steady_clock::now() + pending_pause_;
}

void CastrelService::ReportedNow(const Uuid& task_id) {
  std::optional<Unreported> u;
  {
    std::lock_guard lock(unreported_mu_);
    auto it = unreported_.find(task_id.str());
    if (it == unreported_.end()) return;  // a report left by an earlier run
    u = std::move(it->second);
    unreported_.erase(it);
  }
  u->processor->Reported(u->task, u->outcome);
}

void CastrelService::RecoverInterruptedTasks() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> roots;
  for (const auto& entry : fs::directory_iterator(JoinPath({cfg_->application.working_directory, "tasks"}), ec))
    roots.push_back(entry.path());
  auto log = logger_->Named("start castrel");
  std::set<std::string> reported;  // a task run twice at once left two roots
  for (const auto& root : roots) {
    // <task id>, or <task id>-<random id> (see Enroll).
    const std::string name = root.filename().string();
    const auto id = Uuid::Parse(name.substr(0, 36));
    const bool suffix = name.size() == 36 || (name.size() > 37 && name[36] == '-' && Uuid::Parse(name.substr(37)));
    if (!id || !suffix) {
      log->Warn(fmt::format("{} names no task: removed", root.string()));
      RemoveTree(root.string(), *logger_);
      continue;
    }
    if (reported.insert(id->str()).second) {
      if (pending_.Find(*id)) {
        log->Warn(fmt::format("task {} ended before an earlier run stopped: its outcome is reported", id->str()));
      } else {
        Running run;
        run.task.id = *id;
        Keep(Pending(run, Error::New(std::string(kWorkerRestarted))));
        log->Warn(fmt::format("task {} was interrupted by the end of an earlier run: reported failed", id->str()));
      }
    }
    RemoveTree(root.string(), *logger_);
  }
  next_pending_round_ = {};
  SendPendingReports();
}

void CastrelService::RunTask(const CustomTask& task) { Execute(Enroll(task)); }

void CastrelService::Execute(std::shared_ptr<Running> run) {
  const CustomTask& task = run->task;
  // Every record written for this task, down to the media commands, names it.
  TaskLogScope task_log(TaskLog::Of(task.id, task.record_id));
  auto started = tracer_->Start(Context::Background().WithLogger(logger_), "Fetch custom task",
                                SpanKind::kInternal, /*new_trace=*/true);
  const Context& ctx = started.ctx;
  const auto begin = std::chrono::steady_clock::now();
  const std::string id = task.id.str();
  IncConvertTasksInProgressCount(id);

  Error outcome;
  auto processor = processors_.find(task.task_type);
  // The type text comes from the task service: only types with a processor
  // become label values, so the series stay few.
  run->metric_type = processor == processors_.end() ? "unsupported" : task.task_type;
  if (processor == processors_.end()) {
    outcome = Error::Format("Unsupported task type: {}", task.task_type);
    (void)Report(ctx, *run, outcome);  // a failure is logged and stays pending
  } else {
    std::optional<PendingReport> claimed;
    {
      RootGuard root(run->root, *logger_);
      // The task's media tools may write below its root and nowhere else.
      const ChildDirsScope media_dirs({run->root});
      // A fault inside a processor stays with its task: it becomes the task's
      // error and the loop and the other tasks go on.
      try {
        outcome = processor->second->Process(ctx, task, run->root);
      } catch (const std::exception& e) {
        outcome = Error::Format("task processor fault: {}", e.what());
      } catch (...) {
        outcome = Error::New("task processor fault: unknown exception");
      }
      if (outcome && abandoning_.load()) {
        // Its commands were ended by the shutdown: that is the reason to report.
        logger_->Named("start castrel")->Error(fmt::format("task {} stopped: {}", id, outcome.message()));
        outcome = Error::New(std::string(kWorkerStopped));
      }
      // The outcome is on disk before the root, the mark of a task still
      // running, goes: a kill from here on leaves the outcome to report. A
      // stop that has already reported the task keeps its report.
      claimed = Claim(*run, outcome);
    }
    // A failure is logged and stays pending; the processor hears of the
    // report once it lands, so nothing it starts can set a status that the
    // late report would then overwrite.
    if (claimed && SendClaimed(ctx, *run, *claimed)) {
      std::lock_guard lock(unreported_mu_);
      unreported_[task.id.str()] = {task, outcome, processor->second};
    } else {
      processor->second->Reported(task, outcome);
    }
  }
  if (outcome) started.span->RecordError(outcome);
  release(*run);

  DecConvertTasksInProgressCount(id);
  in_flight_.fetch_sub(1);
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  SetRequestTime(kMethodName, ms);
  if (outcome)
    PlainLog(PlainLevel::kWarn, fmt::format("Method '{}' error,err='{}', request='{}', response='{}', time='{}' ms",
                                            kMethodName, outcome.message(), id, "<nil>", ms));
  else
    PlainLog(PlainLevel::kInfo, fmt::format("Method '{}' success, request='{}', response='{}', time='{}' ms",
                                            kMethodName, id, "<nil>", ms));
  started.span->End();
}

Error CastrelService::Start() {
  RecoverInterruptedTasks();
  TaskWorkers workers;  // joined when the loop ends
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_->application.scanning_for_new_tasks_time);
  while (!stopping_.load()) {
    SleepUnlessStopping(std::chrono::milliseconds(100));
    workers.Reap();
    SendPendingReports();
    if (PollOnce(workers)) SleepUnlessStopping(pause);  // the pause ends early on shutdown
  }
  // Through the drain: the tasks finish and the reports they owe go on
  // being sent, until the stop ends the tasks' work. What is still owed
  // then stays on disk for the next start.
  while (!abandoning_.load() && (in_flight_.load() > 0 || pending_.Count() > 0)) {
    workers.Reap();
    SendPendingReports();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

void CastrelService::SleepUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(wake_mu_);
  wake_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void CastrelService::BeginStop() {
  {
    std::lock_guard lock(wake_mu_);
    stopping_.store(true);
  }
  wake_.notify_all();
}

void CastrelService::AbandonTasks() {
  BeginStop();
  abandoning_.store(true);
}

void CastrelService::FinishStop(std::chrono::milliseconds grace) {
  AbandonTasks();
  const auto until = std::chrono::steady_clock::now() + grace;
  auto wait = [&](auto busy) {
    while (busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // A fetch in progress may still hand over a task; the loop reports it.
  wait([&] { return polling_.load() || in_flight_.load() > 0; });

  std::vector<std::shared_ptr<Running>> abandoned;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, run] : running_) abandoned.push_back(run);
  }
  const Context ctx = Context::Background().WithLogger(logger_).WithTimeout(grace);
  for (auto& run : abandoned) {
    (void)Report(ctx, *run, Error::New(std::string(kWorkerStopped)));  // a failure is logged and stays pending
    RemoveTree(run->root, *logger_);
  }
  // A worker may be sending its own report right now: let it arrive.
  wait([&] {
    return std::any_of(abandoned.begin(), abandoned.end(), [](const auto& r) { return r->report.load() != kSent; });
  });
}

void CastrelService::RemoveLocalRecords() {
  RemoveTree(JoinPath({cfg_->application.working_directory, "./records"}), *logger_);
}

}  // namespace castrel
