// The real worker against the local stack while faults are injected. For
// each fault the task ends with an error (or succeeds on a retry), nothing is
// left in the working directory, no child process of the worker survives,
// and the next task runs to success. The faults survived are printed as a
// table at the end.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "crypto/aes.h"
#include "devstack/delivery.h"
#include "support/local_worker_fixture.h"
#include "support/wait.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::FilesBelow;

// Processes (pid and command line) that are not zombies, by pid.
std::map<int, std::pair<int, std::string>> ProcessTable() {
  std::map<int, std::pair<int, std::string>> out;  // pid → (parent, command line)
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::ReadFile(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) != 1) continue;
    std::string cmdline = testing::ReadFile(e.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out[std::stoi(name)] = {parent, cmdline};
  }
  return out;
}

// The descendants of `root` (when it runs) and every process whose command
// line names `dir`: what a worker leaves behind.
std::vector<std::string> Survivors(int root, const std::string& dir) {
  std::vector<std::string> found;
  // A child just killed may take a moment to be reaped.
  (void)testing::WaitUntil(
      [&] {
        found.clear();
        const auto table = ProcessTable();
        std::set<int> mine = {root};
        for (bool grew = true; grew;) {
          grew = false;
          for (const auto& [pid, p] : table)
            if (mine.count(p.first) && mine.insert(pid).second) grew = true;
        }
        for (const auto& [pid, p] : table)
          if ((pid != root && mine.count(pid)) || p.second.find(dir) != std::string::npos)
            found.push_back(std::to_string(pid) + " " + p.second);
        return found.empty();
      },
      2s, 20ms);
  return found;
}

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
  };
  struct Row {
    std::string fault, outcome = {}, leftovers = "-", survivors = "-", next = "-";
    double seconds = 0;
  };

  // The sample configuration pointed at the stack through the environment,
  // with short pauses and time-outs.
  std::map<std::string, std::string> WorkerEnv(const std::string& work, bool small_renditions) const {
    std::map<std::string, std::string> env = {
        {"INFRASTRUCTURE_S3_MAIN_HOST", s3_->endpoint()},
        {"INFRASTRUCTURE_S3_MAIN_ACCESSKEY", s3_->access_key()},
        {"INFRASTRUCTURE_S3_MAIN_SECRETKEY", s3_->secret_key()},
        {"INFRASTRUCTURE_S3_MAIN_BUCKETNAME", "castrel-records"},
        {"LISTEN_HTTP_PORT", "0"},
        {"APPLICATION_WORKING_DIRECTORY", work},
        {"APPLICATION_SCANNING_FOR_NEW_TASKS_TIME", "200ms"},
        {"APPLICATION_SAVE_ATTEMPTS", "2"},
        {"SERVICES_GRPC_TASK_SERVICE_REQUESTTIMEOUT", "1s"},
    };
    for (const char* peer : {"CLIENT_API", "CONFERENCE", "TASK_SERVICE", "API_VIDEO_SERVICE", "KMS_SERVICE",
                             "DPL_ADAPTER_SERVICE", "CFGS_TOOL"})
      env[fmt::format("SERVICES_GRPC_{}_HOSTS", peer)] = stack_->grpc_address();
    if (small_renditions) {
      const Resolutions small = testing::SmallRenditions();
      for (const Resolution& r :
           {small.resolution_360_p, small.resolution_480_p, small.resolution_720_p, small.resolution_1080_p}) {
        // "360p" is resolution_360_p.
        const std::string key = fmt::format("APPLICATION_RESOLUTIONS_RESOLUTION_{}_P_RESOLUTION_",
                                            r.Name().substr(0, r.Name().size() - 1));
        env[key + "WIDTH"] = std::to_string(r.Width());
        env[key + "HEIGHT"] = std::to_string(r.Height());
      }
    }
    return env;
  }

  void StartWorker() {
    worker_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {std::string(CASTREL_BINARY_DIR) + "/castrel", "-config", config_},
        env_,
        cwd_.path()});
    ASSERT_TRUE(worker_->WaitForOutput("Tracing disabled", 30s)) << worker_->Stderr();
  }

  // SIGTERM; the worker must exit 0.
  void StopWorker() {
    worker_->Signal(SIGTERM);
    auto status = worker_->Wait(30s);
    ASSERT_TRUE(status) << "the worker did not exit";
    EXPECT_EQ(*status, 0) << worker_->Stderr();
  }

  // Stores a source and enqueues its task for the worker ("main" is the
  // worker's records store, the fixture's "records").
  std::string Submit(const std::string& key, const std::string& content) {
    Store(key, content, "records");
    return Enqueue(key, "main");
  }

  json WaitForEnd(const std::string& task_id) {
    json task;
    const auto ended = [&] {
      task = stack_->state().Get("tasks", task_id);
      return task.value("status", "") == "job_success" || task.value("status", "") == "job_error";
    };
    if (testing::WaitUntil(ended, 120s, 50ms)) return task;
    ADD_FAILURE() << "task " << task_id << " did not end: " << task.dump() << "\n" << worker_->Stderr();
    return task;
  }

  // What the worker left: files below its working directory, and processes.
  std::pair<std::vector<std::string>, std::vector<std::string>> Left() {
    return {FilesBelow(work_), Survivors(worker_->pid(), work_)};
  }

  Row Survive(const Fault& f, int n) {
    Row row{f.name};
    work_ = f.work ? f.work() : dir_.path() + "/work-" + std::to_string(n);
    if (work_.empty()) {
      row.outcome = "skipped: " + skipped_;
      return row;
    }
    env_ = WorkerEnv(work_, f.small_renditions);
    StartWorker();
    if (::testing::Test::HasFatalFailure()) return row;
    if (f.before) f.before();
    const std::string key = fmt::format("f{}/video.mp4", n);
    const std::string task_id = Submit(key, testing::ReadFile(clips_->path() + "/" + f.source));
    if (f.during) f.during(key);
    const json task = WaitForEnd(task_id);
    EXPECT_EQ(task["status"], f.expect_status) << task.dump() << "\n" << worker_->Stderr();
    const std::string error = task.value("error", "");
    EXPECT_NE(error.find(f.error_has), std::string::npos) << task.dump();
    row.outcome = task.value("status", "?") + (error.empty() ? "" : ": " + error.substr(0, 48));
    auto [files, processes] = Left();
    EXPECT_EQ(files, std::vector<std::string>{});
    EXPECT_EQ(processes, std::vector<std::string>{});
    if (f.after) f.after();

    const std::string next_id = Submit(fmt::format("f{}/next/video.mp4", n), Clip());
    const json next = WaitForEnd(next_id);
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

  static void Print(const std::vector<Row>& rows) {
    std::string table = fmt::format("\nfaults survived\n{:<40} {:<58} {:>9} {:>9}  {:<11} {:>6}\n", "fault", "outcome",
                                    "leftovers", "survivors", "next task", "time");
    for (const auto& r : rows)
      table += fmt::format("{:<40} {:<58} {:>9} {:>9}  {:<11} {:>5.1f}s\n", r.fault, r.outcome, r.leftovers,
                           r.survivors, r.next, r.seconds);
    std::cout << table << std::flush;
  }

  testing::TempDir cwd_;
  std::string config_ = std::string(CASTREL_SOURCE_DIR) + "/configs/castrel.yaml";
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
       // the store is stopped as soon as its first object has arrived.
       .source = "long.mp4",
       .during =
           [&](const std::string& source) {
             watcher = std::jthread([&, source](std::stop_token stop) {
               const std::string dir = source.substr(0, source.rfind('/') + 1);
               (void)testing::WaitUntil(
                   [&] {
                     if (stop.stop_requested()) return true;
                     auto keys = repo_->ListObjects(Context::Background(), dir, "records");
                     if (!keys || keys->size() <= 1) return false;  // the source and something of the package
                     EXPECT_FALSE(s3_->Stop());
                     package_objects_at_stop = keys->size() - 1;
                     return true;
                   },
                   10min, 10ms);
             });
           },
       .after =
           [&] {
             watcher = {};
             EXPECT_GT(package_objects_at_stop, 0u) << "the store was not stopped during the upload";
             ASSERT_FALSE(s3_->Restart());
           }},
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
             const bool encoding = testing::WaitUntil(
                 [&] {
                   for (const auto& [pid, p] : ProcessTable())
                     if (p.second.starts_with("ffmpeg") && p.second.find(work_) != std::string::npos) return true;
                   return false;
                 },
                 60s, 20ms);
             ASSERT_TRUE(encoding) << worker_->Stderr();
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

  std::vector<Row> rows;
  for (size_t i = 0; i < std::size(faults); ++i) {
    SCOPED_TRACE(faults[i].name);
    const auto begin = std::chrono::steady_clock::now();
    rows.push_back(Survive(faults[i], static_cast<int>(i)));
    rows.back().seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    stack_->state().ClearFaults();
    if (worker_) worker_.reset();
    disk.reset();
  }
  Print(rows);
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

  // The sample configuration with the speech-to-text store added.
  std::string yaml = testing::ReadFile(config_);
  const std::string s3_section = "infrastructure:\n  s3:\n";
  ASSERT_NE(yaml.find(s3_section), std::string::npos);
  yaml.insert(yaml.find(s3_section) + s3_section.size(),
              fmt::format("    speech-to-text:\n      host: {}\n      accessKey: {}\n      secretKey: {}\n"
                          "      bucketName: castrel-speech\n      useSSL: false\n",
                          s3_->endpoint(), s3_->access_key(), s3_->secret_key()));
  config_ = dir_.path() + "/castrel.yaml";
  std::ofstream(config_) << yaml;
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
  auto wait_for = [&](auto done, const char* what) {
    ASSERT_TRUE(testing::WaitUntil(done, 60s, 20ms)) << what << "\n" << worker_->Stderr();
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

}  // namespace
}  // namespace castrel
