// The real worker against the local stack while faults are injected. For
// each fault the task ends with an error (or succeeds on a retry), nothing is
// left in the working directory, no child process of the worker survives,
// and the next task runs to success. The faults survived are printed as a
// table at the end.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "crypto/aes.h"
#include "devstack/delivery.h"
#include "devstack/kafka_broker.h"
#include "test_support/build_dirs.h"
#include "test_support/kafka_reader.h"
#include "test_support/local_worker_fixture.h"
#include "test_support/worker_process.h"
#include "test_support/wait.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::FilesBelow;
using testing::ProcessTable;
using testing::Survivors;

// A small tmpfs, unmounted on destruction.
class Tmpfs {
 public:
  // Mounts at `dir`; the reason when mounting is not permitted here.
  static Result<std::unique_ptr<Tmpfs>> Mount(const std::string& dir, const std::string& size) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0)
      return Failf("mount -t tmpfs at {}: {}", dir, std::strerror(errno));
    return std::unique_ptr<Tmpfs>(new Tmpfs(dir));
  }
  ~Tmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  // Fills the file system up to `room` bytes free, with the file `name`.
  void FillLeaving(long long room, const std::string& name) {
    struct statvfs s {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &s), 0);
    long long left = static_cast<long long>(s.f_bavail) * static_cast<long long>(s.f_frsize) - room;
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    const std::string block(1 << 16, 'x');
    for (; left > 0; left -= static_cast<long long>(block.size()))
      out.write(block.data(), static_cast<std::streamsize>(std::min<long long>(left, block.size())));
    ASSERT_TRUE(out.flush()) << "filling " << dir_;
  }

 private:
  explicit Tmpfs(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

class FaultE2eTest : public testing::LocalWorkerTest {
 protected:
  static void SetUpTestSuite() {
    StartSuite(testing::Seconds(3, 320, 180));
    testing::MakeClip(clips_->path() + "/long.mp4", testing::Seconds(20, 640, 360));
  }

  // One fault: what the test does around the faulted task, and how that
  // task must end.
  struct Fault {
    std::string name;
    std::string expect_status;      // "job_error" or "job_success"
    std::string error_has = {};     // part of the task's error text
    std::string source = "clip.mp4";
    bool small_renditions = true;   // false: the sample's (slow enough to be caught encoding)
    std::function<std::string()> work = {};               // the working directory; "" skips the fault
    std::function<void()> before = {};                    // with the worker idle, before the task
    std::function<void(const std::string&)> during = {};  // with the task enqueued (its source's key)
    std::function<void()> after = {};                     // once the task has ended: undoes the fault
    std::map<std::string, std::string> env = {};          // the worker's, beside WorkerEnv's
    // Enqueues the faulted task (next: the task run once the fault is
    // undone) and returns its id; a convert task when absent.
    std::function<std::string(bool next)> submit = {};
    // Waits for the task's end; WaitForEnd when absent.
    std::function<json(const std::string&)> wait = {};
  };
  struct Row {
    std::string fault, outcome = {}, leftovers = "-", survivors = "-", next = "-";
    double seconds = 0;
  };

  std::map<std::string, std::string> WorkerEnv(const std::string& work, bool small_renditions) const {
    return testing::WorkerEnv(*s3_, *stack_, work, small_renditions);
  }

  void StartWorker() {
    worker_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {testing::BinaryDir() + "/castrel", "-config", config_},
        env_,
        cwd_.path()});
    ASSERT_TRUE(worker_->WaitForOutput("Tracing disabled", 120s)) << worker_->Stderr();
  }

  // SIGTERM; the worker must exit 0.
  void StopWorker() { testing::StopWorkerProcess(*worker_); }

  // Stores a source and enqueues its task for the worker ("main" is the
  // worker's records store, the fixture's "records").
  std::string Submit(const std::string& key, const std::string& content) {
    Store(key, content, "records");
    return Enqueue(key, "main");
  }

  // A Kafka subtitle task reads "job_processing" again after its
  // announcement's success, until its result comes.
  static bool Announced(const json& task) {
    if (task.value("status", "") != "job_processing") return false;
    for (const auto& h : task.value("status_history", json::array()))
      if (h.value("status", "") == "job_success") return true;
    return false;
  }

  // The task once it ended; an announced subtitle task has ended its own
  // run with that success (its result is another row's matter), and reads
  // so here.
  json WaitForEnd(const std::string& task_id) {
    const auto ended = [&]() -> std::optional<json> {
      json task = stack_->state().Get("tasks", task_id);
      if (task.value("status", "") == "job_success" || task.value("status", "") == "job_error" || Announced(task))
        return task;
      return std::nullopt;
    };
    if (std::optional<json> task = testing::WaitFor(ended, 120s, 50ms)) {
      if (Announced(*task)) (*task)["status"] = "job_success";
      return *task;
    }
    const json task = stack_->state().Get("tasks", task_id);
    ADD_FAILURE() << "task " << task_id << " did not end: " << task.dump() << "\n" << worker_->Stderr();
    return task;
  }

  // Waits until an ffmpeg of the worker's runs, working below its directory.
  void AwaitEncoder() {
    const bool encoding = testing::WaitUntil(
        [&] {
          for (const auto& [pid, p] : ProcessTable())
            if (p.second.starts_with("ffmpeg") && p.second.find(work_) != std::string::npos) return true;
          return false;
        },
        60s, 20ms);
    ASSERT_TRUE(encoding) << worker_->Stderr();
  }

  // What the worker left: files below its working directory, and processes.
  // A result's files go just after its task's status is set: they are given
  // a moment.
  std::pair<std::vector<std::string>, std::vector<std::string>> Left() {
    const bool emptied = testing::WaitUntil([&] { return FilesBelow(work_).empty(); }, 5s, 50ms);
    return {emptied ? std::vector<std::string>{} : FilesBelow(work_), Survivors(worker_->pid(), work_)};
  }

  Row Survive(const Fault& f, int n) {
    Row row{f.name};
    work_ = f.work ? f.work() : dir_.path() + "/work-" + std::to_string(n);
    if (work_.empty()) {
      row.outcome = "skipped: " + skipped_;
      return row;
    }
    env_ = WorkerEnv(work_, f.small_renditions);
    for (const auto& [k, v] : f.env) env_[k] = v;
    StartWorker();
    if (::testing::Test::HasFatalFailure()) return row;
    if (f.before) f.before();
    const std::string key = fmt::format("f{}/video.mp4", n);
    const std::string task_id =
        f.submit ? f.submit(false) : Submit(key, testing::ReadFile(clips_->path() + "/" + f.source));
    if (f.during) f.during(key);
    const auto wait = f.wait ? f.wait : [&](const std::string& id) { return WaitForEnd(id); };
    const json task = wait(task_id);
    EXPECT_EQ(task["status"], f.expect_status) << task.dump() << "\n" << worker_->Stderr();
    const std::string error = task.value("error", "");
    EXPECT_NE(error.find(f.error_has), std::string::npos) << task.dump();
    row.outcome = task.value("status", "?") + (error.empty() ? "" : ": " + error.substr(0, 48));
    auto [files, processes] = Left();
    EXPECT_EQ(files, std::vector<std::string>{}) << worker_->Stderr();
    EXPECT_EQ(processes, std::vector<std::string>{});
    if (f.after) f.after();

    const std::string next_id = f.submit ? f.submit(true) : Submit(fmt::format("f{}/next/video.mp4", n), Clip());
    const json next = wait(next_id);
    EXPECT_EQ(next["status"], "job_success") << next.dump() << "\n" << worker_->Stderr();
    auto [next_files, next_processes] = Left();
    EXPECT_EQ(next_files, std::vector<std::string>{});
    EXPECT_EQ(next_processes, std::vector<std::string>{});
    row.next = next.value("status", "?");
    row.leftovers = std::to_string(files.size() + next_files.size());
    row.survivors = std::to_string(processes.size() + next_processes.size());
    StopWorker();
    return row;
  }

  // Each fault in turn (numbered from `first`, so keys and directories stay
  // apart between suites), then the table; `between` undoes what a fault
  // left beside the worker.
  void SurviveAll(std::span<const Fault> faults, const std::function<void()>& between = {}, int first = 0) {
    std::vector<Row> rows;
    for (size_t i = 0; i < faults.size(); ++i) {
      SCOPED_TRACE(faults[i].name);
      const auto begin = std::chrono::steady_clock::now();
      rows.push_back(Survive(faults[i], first + static_cast<int>(i)));
      rows.back().seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      stack_->state().ClearFaults();
      if (worker_) worker_.reset();
      if (between) between();
    }
    Print(rows);
  }

  // The sample configuration with the speech-to-text store added, and an
  // SFP drop switched off (the environment sets only what the file has).
  void UseSpeechConfig() {
    std::string yaml = testing::ReadFile(config_);
    const std::string s3_section = "infrastructure:\n  s3:\n", app_section = "\napplication:\n";
    ASSERT_NE(yaml.find(s3_section), std::string::npos);
    yaml.insert(yaml.find(s3_section) + s3_section.size(),
                fmt::format("    speech-to-text:\n      host: {}\n      accessKey: {}\n      secretKey: {}\n"
                            "      bucketName: castrel-speech\n      useSSL: false\n",
                            s3_->endpoint(), s3_->access_key(), s3_->secret_key()));
    ASSERT_NE(yaml.find(app_section), std::string::npos);
    yaml.insert(yaml.find(app_section) + app_section.size(),
                "  sfp:\n    isEnabled: false\n    upload_file_url: none\n    status_url: none\n"
                "    ssl:\n      isEnabled: false\n      ca: none\n      cert: none\n      privateKey: none\n");
    config_ = dir_.path() + "/castrel.yaml";
    std::ofstream(config_) << yaml;
  }

  static void Print(const std::vector<Row>& rows) {
    std::string table = fmt::format("\nfaults survived\n{:<40} {:<58} {:>9} {:>9}  {:<11} {:>6}\n", "fault", "outcome",
                                    "leftovers", "survivors", "next task", "time");
    for (const auto& r : rows)
      table += fmt::format("{:<40} {:<58} {:>9} {:>9}  {:<11} {:>5.1f}s\n", r.fault, r.outcome, r.leftovers,
                           r.survivors, r.next, r.seconds);
    std::cout << table << std::flush;
  }

  testing::TempDir cwd_;
  std::string config_ = testing::SourceDir() + "/configs/castrel.yaml";
  std::map<std::string, std::string> env_;
  std::string work_;
  std::string skipped_;  // why a fault's working directory could not be made
  std::unique_ptr<ChildProcess> worker_;
};

TEST_F(FaultE2eTest, TheWorkerSurvivesEachFaultAndRunsTheNextTask) {
  Service();  // the test's own clients of the store
  std::unique_ptr<Tmpfs> disk;
  const long long clip_size = static_cast<long long>(Clip().size());
  std::jthread watcher;
  std::size_t package_objects_at_stop = 0;
  // The working directory on a small tmpfs, filled up to `room` free bytes
  // once the worker has started.
  auto DiskFull = [&](std::string name, long long room) {
    return Fault{.name = std::move(name),
                 .expect_status = "job_error",
                 .work = [&]() -> std::string {
                   auto mounted = Tmpfs::Mount(dir_.path() + "/disk", "32m");
                   if (!mounted) {
                     skipped_ = mounted.error().message();
                     return "";
                   }
                   disk = std::move(*mounted);
                   return dir_.path() + "/disk/work";
                 },
                 .before = [&, room] { disk->FillLeaving(room, "filler"); },
                 .after = [&] { std::filesystem::remove(dir_.path() + "/disk/filler"); }};
  };

  const Fault faults[] = {
      {.name = "S3 server stopped mid-upload, restarted",
       .expect_status = "job_error",
       .error_has = "S3 error: ",
       // A longer source: the package goes up rendition by rendition, and
       // the store is stopped as soon as its first object has arrived. It
       // stays down past the worker's store retry time, so the task fails.
       .source = "long.mp4",
       .during =
           [&](const std::string& source) {
             watcher = std::jthread([&, source](std::stop_token stop) {
               const std::string dir = source.substr(0, source.rfind('/') + 1);
               // Objects of the package beside the source; none when the row is over first.
               const auto package_objects = [&]() -> std::optional<std::size_t> {
                 if (stop.stop_requested()) return 0;
                 auto keys = repo_->ListObjects(Context::Background(), dir, "records");
                 if (!keys || keys->size() <= 1) return std::nullopt;
                 return keys->size() - 1;
               };
               const std::optional<std::size_t> uploaded = testing::WaitFor(package_objects, 10min, 10ms);
               if (!uploaded || *uploaded == 0) return;
               EXPECT_FALSE(s3_->Stop());
               package_objects_at_stop = *uploaded;
             });
           },
       .after =
           [&] {
             watcher = {};
             EXPECT_GT(package_objects_at_stop, 0u) << "the store was not stopped during the upload";
             ASSERT_FALSE(s3_->Restart());
           },
       .env = {{"APPLICATION_STORE_RETRY_TIME", "1s"}}},
      {.name = "peers UNAVAILABLE, then back",
       .expect_status = "job_error",
       .error_has = "video api down",
       .before =
           [&] {
             ASSERT_TRUE(stack_->state().AddFault({{"method", "FetchCustomTask"}, {"code", "Unavailable"}, {"times", 3}}));
             ASSERT_TRUE(stack_->state().AddFault(
                 {{"method", "UpdateRecordMeta"}, {"code", "Unavailable"}, {"message", "video api down"}}));
           }},
      {.name = "status report past its deadline",
       .expect_status = "job_success",
       // The task service does not record the report and answers once the
       // worker has given up on it.
       .before =
           [&] {
             stack_->state().ClearCalls();
             ASSERT_TRUE(stack_->state().AddFault(
                 {{"method", "UpdateTaskStatusSuccess"}, {"delay_ms", 5000}, {"code", "DeadlineExceeded"}}));
           },
       .after = [&] { EXPECT_EQ(stack_->state().Calls("UpdateTaskStatusSuccess", 0).size(), 2u); }},
      DiskFull("disk full during the download", clip_size / 2),
      // Room for the source, not for what is made of it.
      DiskFull("disk full during the encode", clip_size + (16 << 10)),
      {.name = "SIGTERM during an encode",
       .expect_status = "job_error",
       .error_has = "worker stopped",
       .source = "long.mp4",
       .small_renditions = false,
       .during =
           [&](const std::string&) {
             AwaitEncoder();
             if (HasFatalFailure()) return;
             StopWorker();
             // Nothing may outlive the worker; the next worker takes the next task.
             EXPECT_EQ(Survivors(worker_->pid(), work_), std::vector<std::string>{});
             env_ = WorkerEnv(work_, true);
             StartWorker();
           }},
      {.name = "corrupt source",
       .expect_status = "job_error",
       .source = "corrupt.mp4"},
  };
  {
    // A cut-short upload: the first third of the clip.
    const std::string clip = Clip();
    std::ofstream(clips_->path() + "/corrupt.mp4", std::ios::binary) << clip.substr(0, clip.size() / 3);
  }

  SurviveAll(faults, [&] { disk.reset(); });
}

// SIGTERM during a convert with a drain time: with room enough the task
// runs to success and the worker then exits 0 at once; when the drain runs
// out first the task is stopped as without one ("worker stopped"). Either
// way nothing is left running or below the working directory.
TEST_F(FaultE2eTest, DrainOnStopLetsTheTaskFinishOrStopsItWhenTimeRunsOut) {
  Service();
  struct Case {
    const char* name;
    const char* drain;
    const char* source;
    bool small_renditions;
    const char* status;
    const char* error;
    const char* logged;
  };
  const Case cases[] = {
      {"60 s drain, short convert", "60s", "clip.mp4", true, "job_success", "", "drained: no task in flight"},
      {"1 s drain, long convert", "1s", "long.mp4", false, "job_error", "worker stopped", "drain time over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_ = dir_.path() + "/work-drain-" + c.drain;
    env_ = WorkerEnv(work_, c.small_renditions);
    env_["APPLICATION_DRAIN_TIMEOUT"] = c.drain;
    StartWorker();
    ASSERT_FALSE(HasFatalFailure());
    const std::string task_id =
        Submit(fmt::format("drain-{}/video.mp4", c.drain), testing::ReadFile(clips_->path() + "/" + c.source));
    AwaitEncoder();
    ASSERT_FALSE(HasFatalFailure());
    worker_->Signal(SIGTERM);
    auto status = worker_->Wait(120s);
    ASSERT_TRUE(status) << "the worker did not exit\n" << worker_->Stderr();
    EXPECT_EQ(*status, 0) << worker_->Stderr();
    const json task = stack_->state().Get("tasks", task_id);
    EXPECT_EQ(task["status"], c.status) << task.dump() << "\n" << worker_->Stderr();
    EXPECT_EQ(task.value("error", ""), c.error) << task.dump();
    EXPECT_NE(worker_->Stderr().find(c.logged), std::string::npos) << worker_->Stderr();
    EXPECT_EQ(FilesBelow(work_), std::vector<std::string>{});
    EXPECT_EQ(Survivors(worker_->pid(), work_), std::vector<std::string>{});
    worker_.reset();
  }
}

// A store outage of 10 s with 20 tasks queued: the worker takes no task
// while its readiness says the store is down and rides out the store calls
// under way, so every task succeeds.
TEST_F(FaultE2eTest, AShortStoreOutageFailsNoTask) {
  Service();
  work_ = dir_.path() + "/work-outage";
  env_ = WorkerEnv(work_, true);
  env_["APPLICATION_MAX_TASKS_PROCESSING_COUNT"] = "2";
  StartWorker();
  ASSERT_FALSE(HasFatalFailure());
  const std::string clip = Clip();
  for (int i = 0; i < 20; ++i) Store(fmt::format("outage-{}/video.mp4", i), clip, "records");
  // The store goes as the queue fills, so the first downloads (or, once the
  // readiness check has seen it gone, the fetches) meet the outage however
  // fast or slow the machine is.
  ASSERT_FALSE(s3_->BeginOutage());
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(Enqueue(fmt::format("outage-{}/video.mp4", i), "main"));
  std::this_thread::sleep_for(10s);
  ASSERT_FALSE(s3_->EndOutage());
  int succeeded = 0;
  for (const auto& id : ids) {
    const json task = WaitForEnd(id);
    EXPECT_EQ(task["status"], "job_success") << task.dump();
    succeeded += task["status"] == "job_success";
  }
  EXPECT_EQ(succeeded, 20) << worker_->Stderr();
  const std::string log = worker_->Stderr();
  EXPECT_TRUE(log.find("store call failed, trying again") != std::string::npos ||
              log.find("an object store is unreachable: no task is taken") != std::string::npos)
      << "the worker never met the outage";
  StopWorker();
  worker_.reset();
}

// The task service answers the status calls Unavailable for a while around
// a task's end: the task reads its real outcome once it answers again,
// whether the worker stays up meanwhile or is killed and started again.
TEST_F(FaultE2eTest, AReportTheTaskServiceMissedLandsLater) {
  Service();
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "killed and started again" : "kept running");
    work_ = dir_.path() + (restart ? "/work-report-restart" : "/work-report");
    env_ = WorkerEnv(work_, true);
    StartWorker();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(stack_->state().AddFault({{"method", "UpdateTaskStatusSuccess"}, {"code", "Unavailable"}, {"times", 0}}));
    const std::string id = Submit(fmt::format("report-{}/video.mp4", restart), Clip());
    ASSERT_TRUE(worker_->WaitForOutput("kept to be sent again", 120s)) << worker_->Stderr();
    if (restart) {
      worker_->Signal(SIGKILL);
      ASSERT_TRUE(worker_->Wait(30s));
    }
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(stack_->state().Get("tasks", id)["status"], "job_processing");
    stack_->state().ClearFaults();
    if (restart) StartWorker();
    const json task = WaitForEnd(id);
    EXPECT_EQ(task["status"], "job_success") << task.dump() << "\n" << worker_->Stderr();
    StopWorker();
    EXPECT_EQ(FilesBelow(work_ + "/reports"), std::vector<std::string>{});
    worker_.reset();
  }
}

// A worker killed outright (SIGKILL) in the middle of a convert leaves its
// task "job_processing". The next start on the same working directory
// reports it failed, once, before it takes a task, and removes its root; a
// start after that reports nothing more.
TEST_F(FaultE2eTest, RestartAfterSigkillReportsTheInterruptedTaskOnce) {
  Service();
  work_ = dir_.path() + "/work-killed";
  env_ = WorkerEnv(work_, false);
  StartWorker();
  ASSERT_FALSE(HasFatalFailure());
  const std::string task_id = Submit("killed/video.mp4", testing::ReadFile(clips_->path() + "/long.mp4"));
  AwaitEncoder();
  ASSERT_FALSE(HasFatalFailure());
  const int killed = worker_->pid();
  worker_->Signal(SIGKILL);
  ASSERT_TRUE(worker_->Wait(30s));
  EXPECT_EQ(Survivors(killed, work_), std::vector<std::string>{});  // the keepers end the media tools
  EXPECT_EQ(stack_->state().Get("tasks", task_id)["status"], "job_processing");
  ASSERT_TRUE(std::filesystem::exists(work_ + "/tasks/" + task_id));

  auto error_reports = [&] {
    const json task = stack_->state().Get("tasks", task_id);
    int n = 0;
    for (const auto& h : task["status_history"]) n += h["status"] == "job_error";
    return n;
  };
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    env_ = WorkerEnv(work_, true);
    StartWorker();
    ASSERT_FALSE(HasFatalFailure());
    // The loop fetches only once the recovery is done: a task enqueued now
    // ends after it.
    const json next = WaitForEnd(Submit(fmt::format("killed/next-{}/video.mp4", start), Clip()));
    EXPECT_EQ(next["status"], "job_success") << next.dump();
    const json task = stack_->state().Get("tasks", task_id);
    EXPECT_EQ(task["status"], "job_error") << task.dump();
    EXPECT_EQ(task.value("error", ""), "worker restarted: the task was interrupted");
    EXPECT_EQ(error_reports(), 1) << task.dump();
    EXPECT_FALSE(std::filesystem::exists(work_ + "/tasks/" + task_id));
    // Once stopped: a report's file goes just after the task service has
    // taken it, so a look while the worker runs can be a moment early.
    StopWorker();
    EXPECT_EQ(FilesBelow(work_), std::vector<std::string>{});
    worker_.reset();
  }
}

// SIGTERM while a kelvo start hangs in a task worker and a DLP submission
// hangs in a result checker: the worker exits 0 within the bound README
// "Shutdown" gives (max(4 x 3 s, 3 s + 2 x requestTimeOut): 23 s with the
// sample's 10 s), the hung task reads "worker stopped", the other is
// published, and nothing is left below the working directory.
TEST_F(FaultE2eTest, StopsWithinItsBoundWhileKelvoAndDlpHang) {
  Service();
  auto kelvo = devstack::KelvoService::Start();
  ASSERT_TRUE(kelvo) << kelvo.error().message();
  devstack::KelvoService::Faults hang;
  hang.answer_delay = 10min;
  (*kelvo)->SetFaults(hang);
  ASSERT_TRUE(stack_->state().AddFault({{"method", "InspectText"}, {"delay_ms", 600000}, {"times", 0}}));

  UseSpeechConfig();
  ASSERT_FALSE(HasFatalFailure());
  work_ = dir_.path() + "/work-stop";
  env_ = WorkerEnv(work_, true);
  env_["APPLICATION_SPEECH_TO_TEXT_ENABLED"] = "true";
  env_["APPLICATION_SPEECH_TO_TEXT_DLP_INSPECTION_ENABLED"] = "true";
  env_["APPLICATION_KELVO_ADDRESS"] = (*kelvo)->address();
  env_["APPLICATION_MAX_TASKS_PROCESSING_COUNT"] = "2";
  StartWorker();
  ASSERT_FALSE(HasFatalFailure());

  auto keys = NewRandomKeychain(32, 16);
  ASSERT_TRUE(keys);
  const std::string record = Uuid::NewRandom().str(), file = Uuid::NewRandom().str();
  ASSERT_TRUE(stack_->state().Seed(
      {{"records", json::array({{{"record_id", record},
                                 {"source_enc_key", keys->KeyHexString()},
                                 {"source_enc_iv", keys->InitVectorHexString()}}})},
       {"record_files", json::array({{{"id", file}, {"record_id", record}, {"file_data", {{"s3_id", "main"}}}}})}}));
  const json meta = {{"record_id", record},
                     {"record_file_id", file},
                     {"sfp_request_id", file},
                     {"s3_data", {{"id", "main"}, {"path", "stop/video.mp4"}}}};
  auto enqueue = [&](const char* type) {
    auto t = stack_->state().EnqueueTask({{"task_type", type}, {"record_id", record}, {"metadata", meta}});
    EXPECT_TRUE(t);
    return t ? (*t)["id"].get<std::string>() : "";
  };
  // A worker that exited without leaving the consumer group holds its
  // partition until the group's session time-out (the sample's 10 s): a
  // result may wait that long for the next worker.
  auto wait_for = [&](auto done, const char* what) {
    ASSERT_TRUE(testing::WaitUntil(done, 120s, 20ms)) << what << "\n" << worker_->Stderr();
  };
  // A subtitles result already stored: the checker publishes it at once and
  // its DLP submission hangs.
  Store(file + "/asr.json", R"({"data":[{"dttm_start":"00:00:01","dttm_end":"00:00:02","text":"hi"}]})",
        "speech-to-text");
  const std::string published = enqueue("convert_subtitles_task");
  wait_for([&] { return !stack_->state().Calls("InspectText", 0).empty(); }, "no DLP submission");
  wait_for([&] { return stack_->state().Get("tasks", published)["status"] == "job_success"; }, "not published");
  // A summary start: kelvo does not answer.
  const std::string hung = enqueue("convert_subtitles_summarization_task");
  wait_for([&] { return !(*kelvo)->requests().empty(); }, "no kelvo start");

  const auto bound = std::max(4 * 3s, 3s + 2 * 10s);
  const auto signalled = std::chrono::steady_clock::now();
  worker_->Signal(SIGTERM);
  // The bound is the work's own; the allowance is for a loaded machine.
  auto status = worker_->Wait(bound + 10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << "no exit within " << (bound + 10s).count() << " s\n" << worker_->Stderr();
  EXPECT_EQ(*status, 0) << worker_->Stderr();
  std::cout << "shutdown under hung peers took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  const json task = stack_->state().Get("tasks", hung);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_EQ(task["error"], "worker stopped");
  EXPECT_EQ(stack_->state().Get("tasks", published)["status"], "job_success");
  EXPECT_EQ(FilesBelow(work_), std::vector<std::string>{});
}

// The speech paths under faults, one row each, checked as above: the Kafka
// channel (the test plays the recognition back end on the local broker's
// results topic), the kelvo channel (the test's kelvo service; results
// stored by the test in the speech store) and the SFP drop. Every row is a
// case of its own with its own stack and back ends, so one runs alone with
// --gtest_filter='*SpeechFault*/<row name>'.
//
// Built in the plain tree only: nine rows of sanitized workers, several
// waiting out the Kafka group's session time-out, run past the time-out
// on a two-core machine, and their code paths have sanitized tests of their
// own. Not registered at all there, rather than skipped: a skipped case still
// set up and at once tore down its stack, and one such run hung in the
// teardown on a loaded machine.
#if !defined(__SANITIZE_ADDRESS__)
class SpeechFaultTest;

// One speech fault: the channel whose worker meets it, the fixture's steps
// around the faulted task (as Fault's, by name), and how that task ends.
struct SpeechFault {
  enum Channel { kKafka, kKelvo };
  using Step = void (SpeechFaultTest::*)();
  const char* name;
  const char* expect_status;
  const char* error_has = "";
  Channel channel = kKafka;
  std::map<std::string, std::string> env = {};  // beside the channel's
  bool sfp = false;                             // the SFP drop switched on
  std::string (SpeechFaultTest::*submit)(bool next) = nullptr;
  Step before = nullptr, during = nullptr, after = nullptr;
  json (SpeechFaultTest::*wait)(const std::string&) = nullptr;  // WaitForEnd when absent
};

void PrintTo(const SpeechFault& f, std::ostream* os) { *os << f.name; }

class SpeechFaultTest : public FaultE2eTest, public ::testing::WithParamInterface<SpeechFault> {
 public:
  static std::vector<SpeechFault> Rows();

 protected:
  static void SetUpTestSuite() { StartSuite(testing::Seconds(3, 320, 180)); }

  // README "Shutdown": max(4 x 3 s, 3 s + 2 x requestTimeOut), the sample's 10 s.
  static constexpr auto kShutdownBound = std::max(4 * 3s, 3s + 2 * 10s);
  static constexpr const char* kRequests = "speech-to-text-in-events";  // the sample's topic names
  static constexpr const char* kResults = "speech-to-text-out-events";

  void SetUp() override {
    FaultE2eTest::SetUp();
    if (HasFatalFailure()) return;
    Service();  // the test's own clients of the store
    ASSERT_TRUE(stack_->state().Seed(
        {{"users", json::array({{{"id", testing::kAnn}, {"name", "Ann"}, {"email", "ann@x.org"}}})}}));
    auto kelvo = devstack::KelvoService::Start();
    ASSERT_TRUE(kelvo) << kelvo.error().message();
    kelvo_ = std::move(*kelvo);
    auto ca = devstack::MakeTestCA(ca_dir_.path());
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    auto drop = devstack::SfpService::Start(ca_);
    ASSERT_TRUE(drop) << drop.error().message();
    drop_ = std::move(*drop);
    auto broker = devstack::KafkaBroker::Start();
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    ASSERT_FALSE(broker_->CreateTopic(kRequests, 1));
    ASSERT_FALSE(broker_->CreateTopic(kResults, 1));
    UseSpeechConfig();
    if (HasFatalFailure()) return;
    if (GetParam().channel == SpeechFault::kKafka) JoinResultsGroup();
  }

  // The row as the Fault that Survive runs; the faulted task is noted for
  // the row's steps.
  Fault AsFault(const SpeechFault& row) {
    Fault f{.name = row.name, .expect_status = row.expect_status, .error_has = row.error_has};
    f.env = row.channel == SpeechFault::kKafka ? KafkaEnv() : KelvoEnv();
    for (const auto& [k, v] : row.env) f.env[k] = v;
    if (row.sfp)
      for (const auto& [k, v] : SfpEnv()) f.env[k] = v;
    const auto step = [this](SpeechFault::Step s) -> std::function<void()> {
      if (!s) return {};
      return [this, s] { (this->*s)(); };
    };
    f.before = step(row.before);
    f.after = step(row.after);
    if (row.during) f.during = [during = step(row.during)](const std::string&) { during(); };
    f.submit = [this, submit = row.submit](bool next) {
      const std::string id = (this->*submit)(next);
      if (!next) faulted_ = id;
      return id;
    };
    if (row.wait) f.wait = [this, wait = row.wait](const std::string& id) { return (this->*wait)(id); };
    return f;
  }

  // ---- the channels' environments ----
  std::map<std::string, std::string> KafkaEnv() const {
    return {{"APPLICATION_SPEECH_TO_TEXT_ENABLED", "true"},
            {"APPLICATION_SPEECH_TO_TEXT_TYPE", "kafka"},
            {"INFRASTRUCTURE_KAFKA_MAIN_HOSTS", broker_->bootstrap()}};
  }
  std::map<std::string, std::string> KelvoEnv() const {
    return {{"APPLICATION_SPEECH_TO_TEXT_ENABLED", "true"},
            {"APPLICATION_SPEECH_TO_TEXT_TYPE", "kelvo"},
            {"APPLICATION_KELVO_ADDRESS", kelvo_->address()},
            {"APPLICATION_SUBTITLES_CHECK_PERIOD", "300ms"}};
  }
  std::map<std::string, std::string> SfpEnv() const {
    return {{"APPLICATION_SFP_ISENABLED", "true"},
            {"APPLICATION_SFP_UPLOAD_FILE_URL", drop_->upload_url()},
            {"APPLICATION_SFP_STATUS_URL", drop_->status_url()},
            {"APPLICATION_SFP_SSL_ISENABLED", "true"},
            {"APPLICATION_SFP_SSL_CA", ca_.ca_cert},
            {"APPLICATION_SFP_SSL_CERT", ca_.client_cert},
            {"APPLICATION_SFP_SSL_PRIVATEKEY", ca_.client_key}};
  }

  // A new group starts at the newest offset: one result consumed shows the
  // group has its offset, from which every later worker goes on.
  void JoinResultsGroup() {
    work_ = dir_.path() + "/work-probe";
    env_ = WorkerEnv(work_, true);
    for (const auto& [k, v] : KafkaEnv()) env_[k] = v;
    StartWorker();
    ASSERT_FALSE(HasFatalFailure());
    bool joined = false;
    for (int attempt = 0; attempt < 30 && !joined; ++attempt) {
      const std::string probe = KafkaResult(false);
      joined = testing::WaitUntil([&] { return stack_->state().Get("tasks", probe)["status"] == "job_success"; },
                                  2s, 50ms);
    }
    ASSERT_TRUE(joined) << worker_->Stderr();
    StopWorker();
    worker_.reset();
  }

  // ---- tasks ----
  // A record and its file entry in the worker's store, and a task of `type`
  // about them; the task id.
  std::string SeedTask(const std::string& type, const std::string& status) {
    const std::string record = Uuid::NewRandom().str(), file = Uuid::NewRandom().str();
    EXPECT_TRUE(stack_->state().Seed(
        {{"records", json::array({{{"record_id", record}, {"user_id", testing::kAnn}}})},
         {"record_files", json::array({{{"id", file}, {"record_id", record}, {"file_data", {{"s3_id", "main"}}}}})}}));
    const std::string key = fmt::format("s{}/video.mp4", ++seeded_);
    json meta = {{"record_id", record},
                 {"record_file_id", file},
                 {"sfp_request_id", file},
                 {"source_record_id", Uuid().str()},
                 {"source", "upload"},
                 {"s3_data", {{"id", "main"}, {"path", key}}}};
    if (type == "convert_audio_to_speech_to_text_task") Store(key, Clip(), "records");
    auto t = stack_->state().EnqueueTask(
        {{"task_type", type}, {"status", status}, {"record_id", record}, {"metadata", meta}});
    EXPECT_TRUE(t);
    const std::string id = t ? (*t)["id"].get<std::string>() : "";
    records_[id] = {record, file};
    return id;
  }
  // The recognition result the test's back ends give: one entry with a
  // speaker and an emotion, so one emotion report per publication.
  static std::string Result() {
    return json{{"data", {{{"dttm_start", "00:00:01"}, {"dttm_end", "00:00:02"}, {"text", "hi"},
                           {"speakers", {{{"id", testing::kAnn}}}}, {"emotion_id", "7"}}}}}
        .dump();
  }
  void StoreResult(const std::string& task_id) {
    Store(records_[task_id].second + "/asr.json", Result(), "speech-to-text");
  }
  // A result on the results topic for a task whose request went out,
  // written by a producer of its own: one left idle through a row's broker
  // outage was seen to time out a write made just after it.
  std::string KafkaResult(bool) {
    const std::string id = SeedTask("convert_subtitles_task", "job_processing");
    const Error written = testing::WriteAll(broker_->bootstrap(), {{kResults, 0, -1, id, Result(), {{"rqId", id}}}});
    EXPECT_FALSE(written) << written.message();
    return id;
  }
  std::string KafkaRequest(bool) { return SeedTask("convert_subtitles_task", "job_ready"); }
  // A kelvo start whose result is stored already for the next task only.
  std::string KelvoStart(bool next) {
    const std::string id = SeedTask("convert_subtitles_task", "job_ready");
    if (next) StoreResult(id);
    return id;
  }
  std::string KelvoStartStored(bool) { return KelvoStart(true); }
  std::string SummaryTask(bool) { return SeedTask("convert_subtitles_summarization_task", "job_ready"); }
  std::string Preparation(bool) { return SeedTask("convert_audio_to_speech_to_text_task", "job_ready"); }

  // ---- waits ----
  // A kelvo task ends with its checker: the start's success comes first.
  json Published(const std::string& id) {
    const auto published = [&]() -> std::optional<json> {
      json task = stack_->state().Get("tasks", id);
      const json file = stack_->state().Get("record_files", records_[id].second);
      if (task["status"] == "job_error" ||
          (task["status"] == "job_success" && file["file_data"].contains("subtitles_json")))
        return task;
      return std::nullopt;
    };
    if (std::optional<json> task = testing::WaitFor(published, 120s, 50ms)) return *task;
    const json task = stack_->state().Get("tasks", id);
    ADD_FAILURE() << "task " << id << " not published: " << task.dump() << "\n" << worker_->Stderr();
    return task;
  }
  // A preparation ends with the tasks it makes for its record (whose
  // requests go out): none may be left for the worker of the next task.
  // Other open tasks are not its own.
  json Prepared(const std::string& id) {
    json task = WaitForEnd(id);
    // Held: the loop must not walk a temporary's member.
    json snapshot = stack_->state().Snapshot();
    for (const auto& t : snapshot["tasks"])
      if (t["record_id"] == records_[id].first && t["id"] != id &&
          (t["status"] == "job_ready" || t["status"] == "job_processing"))
        WaitForEnd(t["id"]);
    return task;
  }
  // A worker that exited without leaving the consumer group holds its
  // partition until the group's session time-out (the sample's 10 s): a
  // result may wait that long for the next worker.
  void AwaitCall(const char* method, const char* what) {
    ASSERT_TRUE(testing::WaitUntil([&] { return CallsOf(method, faulted_) > 0; }, 120s, 20ms))
        << what << "\n" << worker_->Stderr();
  }

  // ---- what the peers saw ----
  // Calls of `method` about the task, its record or its record file.
  int CallsOf(const std::string& method, const std::string& task_id) {
    const auto& [record, file] = records_[task_id];
    int n = 0;
    for (const auto& c : stack_->state().Calls(method, 0)) {
      const std::string request = c["request"].dump();
      n += request.find(task_id) != std::string::npos || request.find(record) != std::string::npos ||
           request.find(file) != std::string::npos;
    }
    return n;
  }
  int EmotionsOf(const std::string& task_id) {
    int n = 0;
    for (const auto& e : stack_->state().Snapshot().value("emotions", json::array()))
      n += e["record_id"] == records_[task_id].first;
    return n;
  }
  // Sent by a worker that may have been killed at any step: each step once.
  void ExpectOneEmotion() { EXPECT_EQ(EmotionsOf(faulted_), 1); }
  void ExpectPublishedOnce() {
    ExpectOneEmotion();
    EXPECT_EQ(CallsOf("UpdateRecordFileData", faulted_), 1);
  }
  void ExpectHandledOnce() {
    ExpectPublishedOnce();
    EXPECT_EQ(CallsOf("SendEmotion", faulted_), 1);
  }

  // ---- faults and their ends ----
  void AddFault(json fault) { ASSERT_TRUE(stack_->state().AddFault(std::move(fault))); }
  void BrokerDown() { ASSERT_FALSE(broker_->SetDown(true)); }
  void BrokerBackAfter3s() {
    std::this_thread::sleep_for(3s);
    ASSERT_FALSE(broker_->SetDown(false));
  }
  void ExpectRequestSent() {
    bool sent = false;
    for (const auto& m : testing::ReadAll(broker_->bootstrap(), kRequests, 1, 1000))
      for (const auto& h : m.headers) sent |= h.key == "rqId" && h.value == faulted_;
    EXPECT_TRUE(sent) << "no request of task " << faulted_;
  }
  void DelayFileDataUpdateOnce() { AddFault({{"method", "UpdateRecordFileData"}, {"delay_ms", 2000}, {"times", 1}}); }
  void BrokerDown3sDuringFileDataUpdate() {
    AwaitCall("UpdateRecordFileData", "no record file update");
    if (HasFatalFailure()) return;
    BrokerDown();
    BrokerBackAfter3s();
  }
  void KelvoAnswers500() {
    devstack::KelvoService::Faults down;
    down.status = 500;
    down.start_body = "Internal Server Error";
    kelvo_->SetFaults(down);
  }
  void KelvoAnswersAgain() { kelvo_->SetFaults({}); }
  // The checker has read the result and waits for the record: the store
  // goes meanwhile, so the publication's uploads fail.
  void DelayRecordLookupOnce() { AddFault({{"method", "GetRecord"}, {"delay_ms", 1500}, {"times", 1}}); }
  void SpeechStoreDown2sDuringPublication() {
    AwaitCall("GetRecord", "the checker did not read the result");
    if (HasFatalFailure()) return;
    EXPECT_FALSE(s3_->Stop());
    std::this_thread::sleep_for(2s);
    ASSERT_FALSE(s3_->Restart());
    StoreResult(faulted_);  // a restarted test store is empty: the back end's result is back
  }
  // Killed outright, then started again on the same working directory
  // and environment.
  void KillAndRestart() {
    worker_->Signal(SIGKILL);
    ASSERT_TRUE(worker_->Wait(30s));
    StartWorker();
  }
  void KillWithCheckerPending() {
    ASSERT_TRUE(testing::WaitUntil([&] { return !FilesBelow(work_ + "/checkers").empty(); }, 120s, 20ms))
        << "no checker journaled\n" << worker_->Stderr();
    KillAndRestart();
    if (HasFatalFailure()) return;
    StoreResult(faulted_);
  }
  // Held at the last step, the status: every other step is done and must
  // not be done again.
  void HoldStatusReportOnce() {
    AddFault({{"method", "UpdateTaskStatusSuccess"}, {"delay_ms", 600000}, {"code", "Unavailable"}, {"times", 1}});
  }
  void KillAtStatusReport() {
    AwaitCall("UpdateTaskStatusSuccess", "no status report");
    if (HasFatalFailure()) return;
    KillAndRestart();
  }
  // The video API does not answer: the worker still exits within its bound.
  void HangFileDataUpdateOnce() {
    AddFault({{"method", "UpdateRecordFileData"}, {"delay_ms", 600000}, {"code", "Unavailable"}, {"times", 1}});
  }
  void StopWithinBoundDuringFileDataUpdate() {
    AwaitCall("UpdateRecordFileData", "no record file update");
    if (HasFatalFailure()) return;
    const auto signalled = std::chrono::steady_clock::now();
    worker_->Signal(SIGTERM);
    auto status = worker_->Wait(kShutdownBound + 10s);  // the allowance is for a loaded machine
    ASSERT_TRUE(status) << "no exit within the bound\n" << worker_->Stderr();
    EXPECT_EQ(*status, 0) << worker_->Stderr();
    std::cout << "shutdown with the consumer's peer hung took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled)
                     .count()
              << " ms\n";
    EXPECT_EQ(Survivors(worker_->pid(), work_), std::vector<std::string>{});
    StartWorker();
  }
  void HangRecordFileLookupOnce() {
    AddFault({{"method", "GetRecordFileByRecordID"}, {"delay_ms", 600000}, {"code", "Unavailable"}, {"times", 1}});
  }
  // The package is in the speech store all the same: the refusal is logged
  // and the preparation goes on.
  void DropRefuses() {
    devstack::SfpService::Faults refusing;
    refusing.upload_status = 503;
    drop_->SetFaults(refusing);
  }
  void ExpectOneUploadAndDropAccepts() {
    EXPECT_EQ(drop_->uploads().size(), 1u);
    drop_->SetFaults({});
  }

  testing::TempDir ca_dir_;
  devstack::TestCA ca_;
  std::unique_ptr<devstack::KelvoService> kelvo_;
  std::unique_ptr<devstack::SfpService> drop_;
  std::unique_ptr<devstack::KafkaBroker> broker_;
  std::map<std::string, std::pair<std::string, std::string>> records_;  // task → (record, file)
  int seeded_ = 0;
  std::string faulted_;  // the faulted task of the row
};

std::vector<SpeechFault> SpeechFaultTest::Rows() {
  using T = SpeechFaultTest;
  return {
      {.name = "broker down 3 s while a request is written",
       .expect_status = "job_success",
       .submit = &T::KafkaRequest,
       .before = &T::BrokerDown,
       .during = &T::BrokerBackAfter3s,
       .after = &T::ExpectRequestSent},
      {.name = "broker down while a result is consumed",
       .expect_status = "job_success",
       .submit = &T::KafkaResult,
       .before = &T::DelayFileDataUpdateOnce,
       .during = &T::BrokerDown3sDuringFileDataUpdate,
       .after = &T::ExpectOneEmotion},
      {.name = "kelvo answering 500, then back",
       .expect_status = "job_error",
       .channel = SpeechFault::kKelvo,
       .submit = &T::KelvoStart,
       .before = &T::KelvoAnswers500,
       .after = &T::KelvoAnswersAgain,
       .wait = &T::Published},
      {.name = "speech store down while a result is published",
       .expect_status = "job_success",
       .channel = SpeechFault::kKelvo,
       .submit = &T::KelvoStartStored,
       .before = &T::DelayRecordLookupOnce,
       .during = &T::SpeechStoreDown2sDuringPublication,
       .after = &T::ExpectOneEmotion,
       .wait = &T::Published},
      {.name = "SIGKILL, kelvo checker pending, restart",
       .expect_status = "job_success",
       .channel = SpeechFault::kKelvo,
       .submit = &T::KelvoStart,
       .during = &T::KillWithCheckerPending,
       .after = &T::ExpectPublishedOnce,
       .wait = &T::Published},
      {.name = "SIGKILL while a Kafka result is handled, restart",
       .expect_status = "job_success",
       .submit = &T::KafkaResult,
       .before = &T::HoldStatusReportOnce,
       .during = &T::KillAtStatusReport,
       .after = &T::ExpectHandledOnce},
      {.name = "SIGTERM while a result is handled",
       .expect_status = "job_error",
       .error_has = "worker stopped",
       .submit = &T::KafkaResult,
       .before = &T::HangFileDataUpdateOnce,
       .during = &T::StopWithinBoundDuringFileDataUpdate},
      {.name = "record lookup hangs (Kafka summary task)",
       .expect_status = "job_error",
       .error_has = "eadline",
       .env = {{"SERVICES_GRPC_API_VIDEO_SERVICE_REQUESTTIMEOUT", "2s"}},
       .submit = &T::SummaryTask,
       .before = &T::HangRecordFileLookupOnce},
      {.name = "SFP drop refusing",
       .expect_status = "job_success",
       .sfp = true,
       .submit = &T::Preparation,
       .before = &T::DropRefuses,
       .after = &T::ExpectOneUploadAndDropAccepts,
       .wait = &T::Prepared},
  };
}

TEST_P(SpeechFaultTest, TheWorkerSurvivesIt) {
  const Fault fault = AsFault(GetParam());
  SurviveAll({&fault, 1}, {}, 100);
}

// The row's name with what a test name cannot hold as '_'.
std::string RowName(const ::testing::TestParamInfo<SpeechFault>& info) {
  std::string out;
  for (char c : std::string(info.param.name)) {
    const bool word = std::isalnum(static_cast<unsigned char>(c));
    if (word) out += c;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

INSTANTIATE_TEST_SUITE_P(EachSpeechFault, SpeechFaultTest, ::testing::ValuesIn(SpeechFaultTest::Rows()), RowName);
#endif  // !defined(__SANITIZE_ADDRESS__)

}  // namespace
}  // namespace castrel
