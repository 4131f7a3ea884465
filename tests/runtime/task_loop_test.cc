// The task loop against an in-process task service: worker limit, dispatch,
// status reports, metrics, closing lines and task spans.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ops/metrics/metrics.h"
#include "ops/metrics/work_metrics.h"
#include "ops/tracing/tracing.h"
#include "test_support/ops_doubles.h"
#include "test_support/loop_task_service.h"
#include "test_support/subprocess.h"
#include "test_support/wait.h"
#include "media/ffmpeg.h"
#include "runtime/castrel_service.h"
#include "runtime/components.h"
#include "runtime/pending_reports.h"
#include "runtime/task_workers.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using testing::LoopTaskService;
using testing::LinesSink;
using testing::MemoryExporter;

// Lets a test hold processors inside their task until it opens the gate.
class Gate {
 public:
  void Enter() {
    std::unique_lock l(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    // Bounded, so a failed test never leaves a worker waiting for ever.
    if (cv_.wait_for(l, std::chrono::seconds(10), [&] { return passes_ > 0; })) --passes_;
    --inside_;
  }
  void Let(int n) {
    std::lock_guard l(mu_);
    passes_ += n;
    cv_.notify_all();
  }
  [[nodiscard]] bool AwaitInside(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return inside_ >= n; });
  }
  int max_inside() const {
    std::lock_guard l(mu_);
    return max_inside_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, max_inside_ = 0, passes_ = 0;
};

// How long a test waits for the loop to reach a state, checking every
// millisecond.
constexpr std::chrono::seconds kLoopWait{10};
constexpr std::chrono::milliseconds kLoopCheck{1};

CustomTask MakeTask(std::string type) {
  CustomTask t;
  t.id = Uuid::NewRandom();
  t.task_type = std::move(type);
  return t;
}

class TaskLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPlainLogSink(plain_); }
  void TearDown() override { SetPlainLogSink(nullptr); }

  // The service over the fake processors given to Use so far.
  std::shared_ptr<CastrelService> MakeService(int max_tasks, std::shared_ptr<Tracer> tracer = nullptr) {
    auto cfg = std::make_shared<Config>(New());
    cfg->application.max_tasks_processing_count = max_tasks;
    cfg->application.working_directory = work_.path();
    return NewCastrelService(cfg, tasks_, table_, Logger::Create({}, log_, {}), std::move(tracer));
  }
  void Use(const std::string& type, std::function<Error(const Context&, const CustomTask&)> fn) {
    table_[type] = MakeProcessor([fn](const Context& ctx, const CustomTask& t, const std::string&) { return fn(ctx, t); });
  }
  void UseWithRoot(const std::string& type, FunctionProcessor::Fn fn) { table_[type] = MakeProcessor(std::move(fn)); }

  // Queues the tasks and starts them at once on `workers`; each processor
  // waits inside at `gate`.
  void StartAll(CastrelService& svc, TaskWorkers& workers, Gate& gate, const std::vector<CustomTask>& tasks) {
    for (const auto& t : tasks) tasks_->Push(t);
    svc.PollOnce(workers);
    ASSERT_TRUE(gate.AwaitInside(static_cast<int>(tasks.size())));
  }

  // Polls until the queue is drained and every worker has finished.
  static void RunAll(CastrelService& svc, TaskWorkers& workers) {
    EXPECT_TRUE(testing::WaitUntil([&] { return svc.PollOnce(workers) && svc.InFlight() == 0; }, kLoopWait, kLoopCheck))
        << "tasks never finished";
    workers.Wait();
  }

  testing::TempDir work_;
  ProcessorTable table_;
  std::shared_ptr<LoopTaskService> tasks_ = std::make_shared<LoopTaskService>();
  std::shared_ptr<LinesSink> log_ = std::make_shared<LinesSink>();
  std::shared_ptr<LinesSink> plain_ = std::make_shared<LinesSink>();
};

// While the gate says a store is unreachable the loop fetches nothing, so
// the queue waits instead of failing; it says so once each way.
TEST_F(TaskLoopTest, FetchesNothingWhileTheStoresAreUnreachable) {
  Use("convert_task", [](const Context&, const CustomTask&) { return Error(); });
  auto svc = MakeService(2);
  std::atomic<bool> reachable{false};
  svc->FetchOnlyWhile([&] { return reachable ? Error() : Error::New("S3: s3 connection failed"); });
  tasks_->Push(MakeTask("convert_task"));
  TaskWorkers workers;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(svc->PollOnce(workers));  // a pause, as after an empty fetch
  EXPECT_EQ(tasks_->fetches(), 0);
  EXPECT_EQ(tasks_->waiting(), 1u);
  reachable = true;
  RunAll(*svc, workers);
  EXPECT_EQ(tasks_->waiting(), 0u);
  ASSERT_EQ(tasks_->reports().size(), 1u);
  EXPECT_TRUE(tasks_->reports()[0].success);
  EXPECT_EQ(log_->Count("an object store is unreachable: no task is taken until it answers"), 1);
  EXPECT_EQ(log_->Count("the object stores answer again: taking tasks"), 1);
}

TEST_F(TaskLoopTest, KeepsAtMostTheLimitInFlightAndFetchesTheRestWhenASlotFrees) {
  Gate gate;
  Use("convert_task", [&](const Context&, const CustomTask&) {
    gate.Enter();
    return Error();
  });
  auto svc = MakeService(2);
  for (int i = 0; i < 3; ++i) tasks_->Push(MakeTask("convert_task"));
  TaskWorkers workers;

  EXPECT_FALSE(svc->PollOnce(workers));  // slots filled, queue not seen empty
  ASSERT_TRUE(gate.AwaitInside(2));
  EXPECT_EQ(svc->InFlight(), 2);
  EXPECT_EQ(tasks_->waiting(), 1u);
  const int fetches = tasks_->fetches();
  svc->PollOnce(workers);  // no free slot: no fetch at all
  EXPECT_EQ(tasks_->fetches(), fetches);

  gate.Let(1);
  ASSERT_TRUE(testing::WaitUntil([&] { return svc->InFlight() == 1; }, kLoopWait, kLoopCheck));
  svc->PollOnce(workers);
  EXPECT_EQ(tasks_->waiting(), 0u);
  gate.Let(2);
  workers.Wait();
  EXPECT_EQ(gate.max_inside(), 2);
  EXPECT_EQ(svc->InFlight(), 0);
  EXPECT_EQ(tasks_->reports().size(), 3u);
}

// A rate over the finished counter is defined from start-up for every type
// the worker runs, before any task of that type has finished.
TEST_F(TaskLoopTest, EveryTaskTypeIsCountedAtZeroFromStartUp) {
  Use("declared_only_task", [](const Context&, const CustomTask&) { return Error(); });
  auto svc = MakeService(1);
  for (const char* outcome : {"success", "error"}) {
    EXPECT_EQ(TasksFinished().Value({"declared_only_task", outcome}), 0.0) << outcome;
    EXPECT_TRUE(TasksFinished().Value({"unsupported", outcome})) << outcome;  // other tests may have moved it
  }
}

TEST_F(TaskLoopTest, ZeroLimitNeverFetches) {
  auto svc = MakeService(0);
  tasks_->Push(MakeTask("convert_task"));
  TaskWorkers workers;
  svc->PollOnce(workers);
  EXPECT_EQ(tasks_->fetches(), 0);
}

TEST_F(TaskLoopTest, UnknownTypeIsReportedAndEverythingIsReleased) {
  auto svc = MakeService(3);
  auto task = MakeTask("convert_taskx");
  tasks_->Push(task);
  TaskWorkers workers;
  RunAll(*svc, workers);

  auto reports = tasks_->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].success);
  EXPECT_EQ(reports[0].error, "Unsupported task type: convert_taskx");
  EXPECT_EQ(svc->InFlight(), 0);
  EXPECT_EQ(ConvertTasksInProgressCount().Value({task.id.str()}), 0.0);
  auto lines = plain_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"WARN\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Method 'ConvertRecordToHls' error,err='Unsupported task type: convert_taskx', request='" +
                          task.id.str() + "', response='<nil>', time='"),
            std::string::npos)
      << lines[0];
}

TEST_F(TaskLoopTest, EmptyQueueIsSilentOtherFetchErrorsAreLoggedAsDbErrors) {
  auto svc = MakeService(2);
  TaskWorkers workers;
  struct Case {
    std::string fetch_error;
    std::string logged;  // "" when nothing must be logged
  };
  for (const auto& c : std::vector<Case>{
           {"rpc error: code = Unknown desc = record not found", ""},
           {"rpc error: code = Unavailable desc = connection refused",
            "DB error: rpc error: code = Unavailable desc = connection refused"},
       }) {
    auto before = log_->lines().size();
    tasks_->FailFetchWith(c.fetch_error);
    EXPECT_TRUE(svc->PollOnce(workers)) << "the caller must pause after " << c.fetch_error;
    auto lines = log_->lines();
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find("\"msg\":\"" + c.logged + "\""), std::string::npos) << lines.back();
      EXPECT_NE(lines.back().find("\"logger\":\"castrel service.start castrel\""), std::string::npos);
    }
  }
  EXPECT_EQ(tasks_->fetches(), 2);  // one fetch per pass, then the pause
}

// A task service that stops answering without closing the connection must
// not hold the loop: every fetch and status report carries the peer's
// request time-out (10 s when none is set).
TEST_F(TaskLoopTest, FetchesAndStatusReportsCarryTheRequestTimeOut) {
  Use("convert_task", [](const Context&, const CustomTask&) { return Error(); });
  Use("failing_task", [](const Context&, const CustomTask&) { return Error::New("no"); });
  for (auto configured : {std::chrono::nanoseconds(3s), std::chrono::nanoseconds::zero()}) {
    auto cfg = std::make_shared<Config>(New());
    cfg->application.max_tasks_processing_count = 1;
    cfg->application.working_directory = work_.path();
    cfg->services.grpc["task_service"].request_time_out = configured;
    auto svc = NewCastrelService(cfg, tasks_, table_, Logger::Create({}, log_, {}), nullptr);
    tasks_->Push(MakeTask("convert_task"));
    tasks_->Push(MakeTask("failing_task"));
    TaskWorkers workers;
    RunAll(*svc, workers);
  }
  const auto left = tasks_->time_left();
  ASSERT_GE(left.size(), 8u);  // per round: three fetches (the last finds none) and two reports
  for (std::size_t i = 0; i < left.size(); ++i) {
    ASSERT_TRUE(left[i]) << "call " << i << " has no deadline";
    EXPECT_GT(*left[i], 0s);
    EXPECT_LE(*left[i], 10s);
  }
  EXPECT_LE(*left.front(), 3s);
  EXPECT_GT(*left.back(), 3s);
}

// A report only sets the status the task ended in: one lost to a time-out
// is sent again, and one that keeps failing is given up after three
// attempts, with an error line.
TEST_F(TaskLoopTest, AFailedStatusReportIsSentAgainAtMostThreeTimes) {
  Use("convert_task", [](const Context&, const CustomTask&) { return Error(); });
  Use("failing_task", [](const Context&, const CustomTask&) { return Error::New("no"); });
  auto svc = MakeService(1);
  const std::string timeout = "rpc error: code = DeadlineExceeded desc = context deadline exceeded";
  struct Case {
    const char* type;
    int failures;
    std::size_t delivered;  // reports recorded afterwards
    int failures_left;
  } cases[] = {{"convert_task", 2, 1, 0}, {"failing_task", 1, 2, 0}, {"convert_task", 5, 2, 2}};
  CustomTask last;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " with failures " + std::to_string(c.failures));
    tasks_->FailReportsWith(timeout, c.failures);
    last = MakeTask(c.type);
    tasks_->Push(last);
    TaskWorkers workers;
    RunAll(*svc, workers);
    EXPECT_EQ(tasks_->reports().size(), c.delivered);
    EXPECT_EQ(tasks_->report_failures_left(), c.failures_left);
  }
  EXPECT_FALSE(tasks_->reports()[1].success);
  EXPECT_EQ(tasks_->reports()[1].error, "no");
  // The report not taken names its task and the outcome it did not deliver.
  auto lines = log_->lines();
  const std::string lost =
      "status report of task " + last.id.str() + " not taken, outcome success, kept to be sent again: " + timeout;
  const auto given_up = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("\"level\":\"error\"") != std::string::npos && l.find("\"msg\":\"" + lost + "\"") != std::string::npos;
  });
  EXPECT_EQ(given_up, 1) << ::testing::PrintToString(lines);
}

TEST_F(TaskLoopTest, SuccessIsReportedOnceAndQuickTasksTakeZeroMilliseconds) {
  Use("convert_task", [](const Context&, const CustomTask&) { return Error(); });
  auto svc = MakeService(1);
  auto task = MakeTask("convert_task");
  tasks_->Push(task);
  auto before = RequestProcessingTimeMs().Get({"ConvertRecordToHls"});
  TaskWorkers workers;
  RunAll(*svc, workers);

  auto reports = tasks_->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].success);
  EXPECT_EQ(reports[0].id, task.id);
  auto lines = plain_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"INFO\""), std::string::npos);
  const std::string head =
      "Method 'ConvertRecordToHls' success, request='" + task.id.str() + "', response='<nil>', time='";
  auto at = lines[0].find(head);
  ASSERT_NE(at, std::string::npos) << lines[0];
  // Whole milliseconds, truncated: a task this quick takes 0 unless the
  // machine stalled the worker.
  const long long ms = std::stoll(lines[0].substr(at + head.size()));
  EXPECT_NE(lines[0].find(head + std::to_string(ms) + "' ms"), std::string::npos);
  auto after = RequestProcessingTimeMs().Get({"ConvertRecordToHls"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->count, (before ? before->count : 0) + 1);
  EXPECT_EQ(after->sum - (before ? before->sum : 0), static_cast<double>(ms));
  if (ms == 0) {
    EXPECT_EQ(after->cumulative[0], (before ? before->cumulative[0] : 0) + 1);
  }
}

TEST_F(TaskLoopTest, ProcessorErrorsKeepTheirTextAndFaultsStayWithTheirTask) {
  Use("convert_task", [](const Context&, const CustomTask&) { return Error(); });
  Use("delete_record_data_task", [](const Context&, const CustomTask&) -> Error {
    throw std::runtime_error("index out of range");
  });
  Use("convert_subtitles_task", [](const Context&, const CustomTask&) {
    return Error::Wrap("S3 error", Error::New("connection reset"));
  });
  auto svc = MakeService(3);
  auto ok = MakeTask("convert_task"), faulty = MakeTask("delete_record_data_task"),
       failing = MakeTask("convert_subtitles_task");
  for (auto& t : {faulty, ok, failing}) tasks_->Push(t);
  TaskWorkers workers;
  RunAll(*svc, workers);
  // The loop is still there for the next task.
  auto later = MakeTask("convert_task");
  tasks_->Push(later);
  RunAll(*svc, workers);

  std::map<Uuid, LoopTaskService::Report> by_id;
  for (auto& r : tasks_->reports()) EXPECT_TRUE(by_id.emplace(r.id, r).second) << "reported twice";
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_TRUE(by_id[ok.id].success);
  EXPECT_TRUE(by_id[later.id].success);
  EXPECT_FALSE(by_id[faulty.id].success);
  EXPECT_EQ(by_id[faulty.id].error, "task processor fault: index out of range");
  EXPECT_EQ(by_id[failing.id].error, "S3 error: connection reset");
  EXPECT_EQ(svc->InFlight(), 0);
}

// An operator joins a failure to its task by the records' task_id: the
// media command's failure record, a thread the task started, the task
// loop's own lines, for two tasks failing side by side.
TEST_F(TaskLoopTest, EveryRecordOfAFailingTaskNamesItsTask) {
  Gate gate;
  Use("convert_task", [&](const Context& ctx, const CustomTask&) -> Error {
    gate.Enter();  // both tasks run at once
    std::thread(CarryTaskLog([&] { LoggerFromContext(ctx)->Info("upload pass"); })).join();
    return RunMediaCommand(ctx, "probe", "ffprobe -v error /nonexistent/source.mp4", {}, "").err;
  });
  auto svc = MakeService(2);
  auto a = MakeTask("convert_task"), b = MakeTask("convert_task");
  a.record_id = Uuid::NewRandom();
  for (auto& t : {a, b}) tasks_->Push(t);
  TaskWorkers workers;
  ASSERT_FALSE(svc->PollOnce(workers));
  ASSERT_TRUE(gate.AwaitInside(2));
  gate.Let(2);
  RunAll(*svc, workers);

  std::map<std::string, std::map<std::string, int>> seen;  // task id -> message -> count
  for (const auto& rec : log_->Records()) {
    if (rec["msg"] == "media command failed") {
      EXPECT_NE(rec["stderr"].get<std::string>().find("No such file or directory"), std::string::npos) << rec;
      EXPECT_EQ(rec.value("record_id", ""), rec["task_id"] == a.id.str() ? a.record_id.str() : "") << rec;
    }
    ASSERT_TRUE(rec.contains("task_id")) << rec;
    ++seen[rec["task_id"]][rec["msg"]];
  }
  for (const auto& t : {a, b}) {
    SCOPED_TRACE(t.id.str());
    EXPECT_EQ(seen[t.id.str()]["media command failed"], 1);
    EXPECT_EQ(seen[t.id.str()]["upload pass"], 1);
  }
  EXPECT_EQ(seen.size(), 2u);
  int closing = 0;
  for (const auto& rec : plain_->Records()) {
    const std::string message = rec["message"];
    if (message.rfind("Method 'ConvertRecordToHls' error", 0) != 0) continue;
    ++closing;
    EXPECT_NE(message.find(rec["task_id"].get<std::string>()), std::string::npos) << rec;
  }
  EXPECT_EQ(closing, 2);
}

TEST_F(TaskLoopTest, EachTaskIsANewTraceWithTheProcessorSpansBelowIt) {
  auto exporter = std::make_unique<MemoryExporter>();
  auto* spans = exporter.get();
  auto cfg = NewTracerConfig("castrel", "test", "localhost");
  ASSERT_TRUE(cfg);
  auto provider = std::make_shared<TracerProvider>(*cfg, std::move(exporter));
  auto tracer = provider->Tracer("processing");
  Use("convert_task", [&](const Context& ctx, const CustomTask&) {
    auto child = tracer->Start(ctx, "Process convert task");
    return Error::New("Empty file duration");
  });
  auto svc = MakeService(2, tracer);
  tasks_->Push(MakeTask("convert_task"));
  tasks_->Push(MakeTask("convert_task"));
  TaskWorkers workers;
  RunAll(*svc, workers);
  provider->ForceFlush();

  auto all = spans->spans();
  ASSERT_EQ(all.size(), 4u);
  std::vector<SpanData> roots, children;
  for (auto& s : all) (s.name == "Fetch custom task" ? roots : children).push_back(s);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_NE(roots[0].context.trace_id, roots[1].context.trace_id);
  for (auto& root : roots) {
    EXPECT_EQ(root.parent_span_id, (std::array<std::uint8_t, 8>{}));
    EXPECT_EQ(root.error, "Empty file duration");
    EXPECT_EQ(root.scope, "processing");
    int below = 0;
    for (auto& c : children)
      if (c.context.trace_id == root.context.trace_id && c.parent_span_id == root.context.span_id) ++below;
    EXPECT_EQ(below, 1);
  }
  EXPECT_TRUE(provider->Shutdown().ok());
}

// Each task works in a root of its own below the working directory, even
// when two run at once, and nothing of it is left when its worker ends.
TEST_F(TaskLoopTest, EachTaskHasItsOwnRootRemovedWhenItEnds) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> roots;
  UseWithRoot("convert_task", [&](const Context&, const CustomTask&, const std::string& root) -> Error {
    std::filesystem::create_directories(root + "/records/nest");
    std::ofstream(root + "/records/nest/v.mp4") << "source";
    {
      std::lock_guard l(mu);
      roots.push_back(root);
    }
    gate.Enter();
    return Error::New("failed anyway");
  });
  auto svc = MakeService(2);
  auto a = MakeTask("convert_task"), b = MakeTask("convert_task");
  TaskWorkers workers;
  StartAll(*svc, workers, gate, {a, b});
  ASSERT_FALSE(HasFatalFailure());
  {
    std::lock_guard l(mu);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_NE(roots[0], roots[1]);
    for (const auto& root : roots) {
      EXPECT_TRUE(root == svc->TaskRoot(a.id) || root == svc->TaskRoot(b.id)) << root;
      EXPECT_TRUE(root.starts_with(work_.path() + "/tasks/")) << root;
      EXPECT_TRUE(std::filesystem::exists(root + "/records/nest/v.mp4"));
    }
  }
  gate.Let(2);
  RunAll(*svc, workers);
  for (const auto& root : roots) EXPECT_FALSE(std::filesystem::exists(root)) << root;
}

// Shutdown: no fetch after it begins; a task whose processor ends within the
// grace and one that is still stuck are both reported "worker stopped" once;
// the stuck one's root and the working directory's records go, nothing else.
TEST_F(TaskLoopTest, StopReportsTasksInFlightAsStoppedAndRemovesOnlyWhatIsOurs) {
  Gate stuck;
  std::atomic<bool> stopping{false};
  UseWithRoot("convert_task", [&](const Context&, const CustomTask&, const std::string& root) -> Error {
    std::filesystem::create_directories(root);
    std::ofstream(root + "/segment.ts") << "ts";
    stuck.Enter();  // held until the test lets it go, after the stop
    return Error();
  });
  UseWithRoot("delete_record_data_task", [&](const Context&, const CustomTask&, const std::string&) -> Error {
    (void)testing::WaitUntil([&] { return stopping.load(); }, std::chrono::seconds(60), kLoopCheck);
    return Error::New("signal: terminated");  // as when its command is ended
  });
  auto svc = MakeService(2);
  auto held = MakeTask("convert_task"), ending = MakeTask("delete_record_data_task");
  tasks_->Push(held);
  tasks_->Push(ending);
  std::filesystem::create_directories(work_.path() + "/records/sub");
  std::ofstream(work_.path() + "/records/sub/left.txt") << "x";
  std::ofstream(work_.path() + "/precious.txt") << "keep";
  TaskWorkers workers;
  svc->PollOnce(workers);
  ASSERT_TRUE(stuck.AwaitInside(1));

  svc->BeginStop();
  svc->AbandonTasks();
  stopping.store(true);
  tasks_->Push(MakeTask("convert_task"));
  const int fetches = tasks_->fetches();
  EXPECT_TRUE(svc->PollOnce(workers));
  EXPECT_EQ(tasks_->fetches(), fetches);
  svc->FinishStop(std::chrono::milliseconds(500));
  EXPECT_TRUE(std::filesystem::exists(work_.path() + "/records/sub/left.txt"));  // until the last threads end
  svc->RemoveLocalRecords();

  auto reports = tasks_->reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "worker stopped");
  }
  EXPECT_FALSE(std::filesystem::exists(svc->TaskRoot(held.id)));
  EXPECT_FALSE(std::filesystem::exists(work_.path() + "/records"));
  EXPECT_TRUE(std::filesystem::exists(work_.path() + "/precious.txt"));

  // The stuck task ends later: it reports nothing more.
  stuck.Let(1);
  workers.Wait();
  EXPECT_EQ(tasks_->reports().size(), 2u);
  EXPECT_EQ(svc->InFlight(), 0);
}

// Draining: once the stop has begun nothing more is fetched, and the tasks
// in flight end as they would have, each reporting its own outcome (its own
// error, not "worker stopped"), until the tasks are abandoned.
TEST_F(TaskLoopTest, WhileDrainingTasksInFlightReportTheirOwnOutcome) {
  Gate gate;
  Use("convert_task", [&](const Context&, const CustomTask&) {
    gate.Enter();
    return Error();
  });
  Use("delete_record_data_task", [&](const Context&, const CustomTask&) {
    gate.Enter();
    return Error::New("record not in the store");
  });
  auto svc = MakeService(2);
  auto converts = MakeTask("convert_task"), deletes = MakeTask("delete_record_data_task");
  TaskWorkers workers;
  StartAll(*svc, workers, gate, {converts, deletes});
  ASSERT_FALSE(HasFatalFailure());

  svc->BeginStop();
  tasks_->Push(MakeTask("convert_task"));
  const int fetches = tasks_->fetches();
  EXPECT_TRUE(svc->PollOnce(workers));
  EXPECT_EQ(tasks_->fetches(), fetches);
  EXPECT_FALSE(svc->Idle());
  gate.Let(2);
  ASSERT_TRUE(testing::WaitUntil([&] { return svc->Idle(); }, kLoopWait, kLoopCheck));
  svc->FinishStop(500ms);  // nothing left to abandon
  workers.Wait();

  auto reports = tasks_->reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    SCOPED_TRACE(r.id.str());
    EXPECT_EQ(r.success, r.id == converts.id);
    EXPECT_EQ(r.error, r.id == deletes.id ? "record not in the store" : "");
  }
  EXPECT_EQ(tasks_->waiting(), 1u);
}

// After a crash: the roots an earlier run left name the tasks it never
// reported. Each task is reported failed once (two roots of one task give
// one report), a root naming no task is only removed, and a report that
// cannot be sent stays pending for the loop and the next start.
TEST_F(TaskLoopTest, RecoveryReportsEachInterruptedTaskOnceAndRemovesItsRoots) {
  auto svc = MakeService(1);
  const Uuid a = Uuid::NewRandom(), b = Uuid::NewRandom();
  const std::string tasks = work_.path() + "/tasks/";
  for (const std::string& root : {a.str(), a.str() + "-" + Uuid::NewRandom().str(), b.str(), std::string("notes")}) {
    std::filesystem::create_directories(tasks + root + "/records");
    std::ofstream(tasks + root + "/records/source.mp4") << "partial";
  }
  svc->RecoverInterruptedTasks();
  auto reports = tasks_->reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "worker restarted: the task was interrupted");
  }
  EXPECT_EQ(std::set<Uuid>({reports[0].id, reports[1].id}), std::set<Uuid>({a, b}));
  EXPECT_TRUE(std::filesystem::is_empty(tasks));

  svc->RecoverInterruptedTasks();  // nothing is owed any more
  EXPECT_EQ(tasks_->reports().size(), 2u);

  // A report that cannot be sent is owed to the next start.
  std::filesystem::create_directories(tasks + a.str() + "/hls");
  tasks_->FailReportsWith("task service away", 1);
  svc->RecoverInterruptedTasks();
  EXPECT_EQ(tasks_->reports().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(tasks + a.str()));
  EXPECT_TRUE(std::filesystem::exists(work_.path() + "/reports/" + a.str() + ".json"));
  auto next_start = MakeService(1);
  next_start->RecoverInterruptedTasks();
  ASSERT_EQ(tasks_->reports().size(), 3u);
  EXPECT_EQ(tasks_->reports()[2].error, "worker restarted: the task was interrupted");
  EXPECT_TRUE(std::filesystem::is_empty(work_.path() + "/reports"));
}

// A task whose report the task service does not take: its outcome stays on
// disk and the loop sends it once the service answers; the task is counted
// only then. A later start that finds the root as well reports the kept
// outcome, not an interruption.
TEST_F(TaskLoopTest, AReportTheServiceDidNotTakeIsSentLaterWithItsRealOutcome) {
  Use("convert_task", [](const Context&, const CustomTask&) { return Error(); });
  auto svc = MakeService(1);
  TaskWorkers workers;
  const CustomTask task = MakeTask("convert_task");
  const double counted = TasksFinished().Value({"convert_task", "success"}).value_or(0);
  tasks_->FailReportsWith("task service away", 3);  // every attempt made at once
  tasks_->Push(task);
  RunAll(*svc, workers);
  EXPECT_TRUE(tasks_->reports().empty());
  EXPECT_EQ(TasksFinished().Value({"convert_task", "success"}).value_or(0), counted);
  EXPECT_FALSE(svc->Idle());  // a drain waits for it
  svc->SendPendingReports();
  ASSERT_EQ(tasks_->reports().size(), 1u);
  EXPECT_TRUE(tasks_->reports()[0].success);
  EXPECT_EQ(TasksFinished().Value({"convert_task", "success"}).value_or(0), counted + 1);
  EXPECT_TRUE(svc->Idle());

  // Killed after keeping the outcome, before its root went.
  const CustomTask killed = MakeTask("convert_task");
  std::filesystem::create_directories(svc->TaskRoot(killed.id) + "/hls");
  ASSERT_FALSE(PendingReports(work_.path() + "/reports")
                   .Keep({.task_id = killed.id,
                          .error = "encode failed",
                          .metric_type = "convert_task",
                          .seconds = 1,
                          .kept_at = std::chrono::system_clock::now()}));
  auto next_start = MakeService(1);
  next_start->RecoverInterruptedTasks();
  ASSERT_EQ(tasks_->reports().size(), 2u);
  EXPECT_EQ(tasks_->reports()[1].id, killed.id);
  EXPECT_EQ(tasks_->reports()[1].error, "encode failed");
}

// A processor that notes when it hears of its task's report.
class HearsReports final : public TaskProcessor {
 public:
  Error Process(const Context&, const CustomTask&, const std::string&) override { return {}; }
  void Reported(const CustomTask& task, const Error&) override {
    std::lock_guard l(mu_);
    heard_.push_back(task.id);
  }
  std::vector<Uuid> heard() const {
    std::lock_guard l(mu_);
    return heard_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Uuid> heard_;
};

// What a processor starts once its task is reported (a checker, a
// processing mark) sets a status after the report: when the report stays
// pending, the processor hears of it only once it lands, never before a
// late report that would overwrite that status.
TEST_F(TaskLoopTest, AProcessorHearsOfAPendingReportOnlyOnceItLands) {
  auto probe = std::make_shared<HearsReports>();
  table_["convert_subtitles_task"] = probe;
  auto svc = MakeService(1);
  TaskWorkers workers;
  const CustomTask task = MakeTask("convert_subtitles_task");
  tasks_->FailReportsWith("task service away", 3);
  tasks_->Push(task);
  RunAll(*svc, workers);
  EXPECT_TRUE(tasks_->reports().empty());
  EXPECT_TRUE(probe->heard().empty());
  svc->SendPendingReports();
  ASSERT_EQ(tasks_->reports().size(), 1u);
  EXPECT_EQ(probe->heard(), std::vector<Uuid>{task.id});

  // A report taken at once is heard at once.
  const CustomTask quick = MakeTask("convert_subtitles_task");
  tasks_->Push(quick);
  RunAll(*svc, workers);
  EXPECT_EQ(probe->heard(), (std::vector<Uuid>{task.id, quick.id}));
}

// A task handed over by a fetch that was under way when the shutdown began
// is not started, and does not stay taken without a status.
TEST_F(TaskLoopTest, ATaskFetchedAsTheStopBeginsIsReportedStoppedNotRun) {
  std::atomic<int> ran{0};
  Use("convert_task", [&](const Context&, const CustomTask&) {
    ++ran;
    return Error();
  });
  auto svc = MakeService(2);
  tasks_->during_fetch = [&] { svc->BeginStop(); };
  auto task = MakeTask("convert_task");
  tasks_->Push(task);
  TaskWorkers workers;
  EXPECT_TRUE(svc->PollOnce(workers));
  workers.Wait();
  EXPECT_EQ(ran.load(), 0);
  auto reports = tasks_->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, task.id);
  EXPECT_EQ(reports[0].error, "worker stopped");
  EXPECT_EQ(svc->InFlight(), 0);
}

// The task loop as one of the runtime's parts: its Stop waits for the loop
// no longer than the bound, and says so when a task worker is still inside
// its processor then (the task is reported stopped, the thread left
// running); once that worker returns, the loop ends and is joined.
TEST_F(TaskLoopTest, TheLoopPartStopsByItsBoundOrSaysItCannot) {
  Gate stuck;
  Use("convert_task", [&](const Context&, const CustomTask&) {
    stuck.Enter();
    return Error();
  });
  auto svc = MakeService(1);
  TaskLoopPart part(svc, 50ms, Logger::Create({}, log_, {}));
  tasks_->Push(MakeTask("convert_task"));
  part.Start();
  ASSERT_TRUE(stuck.AwaitInside(1));
  part.BeginStop();
  EXPECT_FALSE(part.Idle());
  part.Abandon();
  EXPECT_FALSE(part.Stop(std::chrono::steady_clock::now() + 200ms));
  auto reports = tasks_->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error, "worker stopped");

  stuck.Let(1);
  EXPECT_TRUE(part.Stop(std::chrono::steady_clock::now() + kLoopWait));
  EXPECT_TRUE(part.Idle());
  EXPECT_EQ(tasks_->reports().size(), 1u);
}

}  // namespace
}  // namespace castrel
