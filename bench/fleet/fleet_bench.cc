// Fleet benchmark: the same 60 short tasks (converts of a 2 s clip at small
// renditions, deletes, subtitle tasks answered through Kafka) on fleets of
// 1, 2 and 4 real workers against one local stack, then the fleet left
// waiting. Prints, per fleet size:
//  - tasks per minute, from the enqueue to the last task ended and the last
//    recognition result published;
//  - task-service calls per task (counted by the peer stack, empty fetches
//    included) and all peer calls per task;
//  - store requests per task (counted by the S3 server);
//  - the CPU a waiting worker uses, per worker, from the scheduler's
//    per-thread run time (/proc/<pid>/task/<tid>/schedstat) over a window
//    (a minute by default: a tenth of a per cent is 60 ms of it).
//
//   fleet_bench [--workers 1,2,4] [--tasks 60] [--idle-seconds 60]
//               [--worker-cpus 0,1] [--stack-cpus 2,3]
//
// The workers run the sample configuration (its 5 s pause after an empty
// fetch, its 1 s Kafka fetch wait), with the renditions made small; each
// fleet gets a fresh stack. The workers run on the worker cores, the stack
// and this program on the stack's.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "test_support/media_fixtures.h"
#include "test_support/fleet.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FleetStack;
using testing::FleetWorker;

// Nanoseconds the process's threads have run, summed over its threads.
long long RunNanos(int pid) {
  long long total = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(t.path() / "schedstat");
    long long ns = 0;
    if (f >> ns) total += ns;
  }
  return total;
}

bool Final(const json& task) {
  const std::string s = task.value("status", "");
  return s == "job_success" || s == "job_error";
}

// Per kind of task: task-service calls naming one of its tasks (fetches
// name none) and store requests below its tasks' directories, per task.
struct PerKind {
  std::map<std::string, double> task_calls, store;
};

struct Figures {
  PerKind per_kind;
  int workers = 0;
  double seconds = 0, task_calls = 0, fetches = 0, peer_calls = 0, store = 0, idle_percent_max = 0,
         idle_percent_mean = 0;
  int failed = 0;
};

// Runs `tasks` tasks on a fleet of `n`; answers its figures.
std::optional<Figures> RunFleet(int n, int tasks, int idle_seconds, const std::string& clip, const std::string& dir,
                                const std::string& worker_cpus) {
  FleetStack stack(4, /*log_store_requests=*/true);
  if (!stack.ok()) {
    std::fprintf(stderr, "stack: %s\n", stack.error().message().c_str());
    return std::nullopt;
  }
  std::vector<json> prepared;
  for (int i = 0; i < tasks; ++i) prepared.push_back(stack.Prepare(FleetStack::KindOf(i), fmt::format("t{}", i), clip));
  if (!stack.ok()) {
    std::fprintf(stderr, "preparing: %s\n", stack.error().message().c_str());
    return std::nullopt;
  }
  std::vector<std::unique_ptr<FleetWorker>> workers;
  for (int i = 0; i < n; ++i) {
    const std::string work = fmt::format("{}/fleet-{}/work-{}", dir, n, i);
    auto env = stack.WorkerEnv(work);
    env["APPLICATION_SCANNING_FOR_NEW_TASKS_TIME"] = "5s";  // the sample's
    workers.push_back(std::make_unique<FleetWorker>(fmt::format("w{}", i), work, env));
  }
  {
    // Forked from this thread, the workers take its mask.
    cpu_set_t own;
    sched_getaffinity(0, sizeof own, &own);
    bench::PinTo(worker_cpus);
    for (auto& w : workers) w->Launch();
    sched_setaffinity(0, sizeof own, &own);
  }
  for (auto& w : workers)
    if (Error e = w->WaitServing()) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return std::nullopt;
    }
  // Start-up's own requests are not the tasks'.
  std::this_thread::sleep_for(1s);
  const long long store_before = stack.s3().Requests();
  const json calls_before = stack.state().CallCounts();

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  for (const auto& t : prepared) ids.push_back(stack.Enqueue(t));
  Figures f;
  f.workers = n;
  for (;;) {
    size_t ended = 0;
    for (const auto& id : ids) ended += Final(stack.state().Get("tasks", id));
    const int answers = stack.topics().Snapshot()["answers"].get<int>();
    int published = 0;
    for (const auto& c : stack.state().Calls("UpdateRecordFileData", 0))
      published += c["request"]["filedata"].get<std::string>().find("\"subtitles\"") != std::string::npos;
    if (ended == ids.size() && published >= answers && answers >= tasks / 3) break;
    if (std::chrono::steady_clock::now() - t0 > 20min) {
      std::fprintf(stderr, "fleet of %d: %zu of %zu tasks ended, %d of %d results published after 20 min\n", n,
                   ended, ids.size(), published, answers);
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& id : ids) f.failed += stack.state().Get("tasks", id)["status"] == "job_error";

  const json calls_after = stack.state().CallCounts();
  for (const auto& [method, count] : calls_after.items()) {
    const double d = count.get<double>() - calls_before.value(method, 0.0);
    f.peer_calls += d;
    if (method.starts_with("/orvo_video_task_service.Task/")) f.task_calls += d;
    if (method.ends_with("/FetchCustomTask")) f.fetches += d;
  }
  f.task_calls /= tasks;
  f.fetches /= tasks;
  f.peer_calls /= tasks;
  f.store = static_cast<double>(stack.s3().Requests() - store_before) / tasks;

  // Task id, source directory "fleet/tN/" or record directory
  // "records/<record id>/" → kind.
  std::map<std::string, std::string> kind_of;
  std::map<std::string, int> count;
  for (int i = 0; i < tasks; ++i) {
    const std::string kind = FleetStack::KindOf(i);
    kind_of[ids[static_cast<size_t>(i)]] = kind_of[fmt::format("fleet/t{}/", i)] = kind;
    if (prepared[static_cast<size_t>(i)].contains("record_id"))
      kind_of["records/" + prepared[static_cast<size_t>(i)]["record_id"].get<std::string>() + "/"] = kind;
    ++count[kind];
  }
  for (const auto& c : stack.state().Calls("", 0)) {
    if (!c["method"].get<std::string>().starts_with("/orvo_video_task_service.Task/")) continue;
    const json& r = c["request"];
    const std::string id = r.contains("task_id") ? r["task_id"].get<std::string>() : r.value("id", "");
    if (kind_of.count(id)) f.per_kind.task_calls[kind_of[id]] += 1.0 / count[kind_of[id]];
  }
  std::istringstream log(stack.s3().RequestLog());
  long long line_no = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("s3front: \"") == std::string::npos || line_no++ < store_before) continue;
    for (size_t at; (at = line.find("%2F")) != std::string::npos;) line.replace(at, 3, "/");
    // The directory "fleet/tN/" or "records/<record id>/" at the start of
    // the key or of a listing's prefix (the bucket is "castrel-records").
    for (const char* root : {"/fleet/", "=fleet/", "/records/"}) {
      const auto at = line.find(root);
      if (at == std::string::npos) continue;
      const auto end = line.find('/', at + std::string(root).size());
      const std::string dir = line.substr(at + 1, end == std::string::npos ? 0 : end - at);
      if (kind_of.count(dir)) {
        f.per_kind.store[kind_of[dir]] += 1.0 / count[kind_of[dir]];
        break;
      }
    }
  }

  // The fleet waiting: past the last fetch's pause and the results' commits,
  // then a window.
  std::this_thread::sleep_for(10s);
  std::vector<long long> before;
  for (auto& w : workers) before.push_back(RunNanos(w->pid()));
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double window_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - w0).count();
  for (size_t i = 0; i < workers.size(); ++i) {
    const double percent = 100.0 * static_cast<double>(RunNanos(workers[i]->pid()) - before[i]) / window_ns;
    f.idle_percent_max = std::max(f.idle_percent_max, percent);
    f.idle_percent_mean += percent / static_cast<double>(workers.size());
  }
  for (auto& w : workers) w->Stop(60s);
  return f;
}

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  using namespace castrel;
  std::vector<int> sizes = {1, 2, 4};
  int tasks = 60, idle_seconds = 60;
  std::string worker_cpus = "0,1", stack_cpus = "2,3";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--tasks") tasks = std::atoi(argv[i + 1]);
    if (a == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
    if (a == "--worker-cpus") worker_cpus = argv[i + 1];
    if (a == "--stack-cpus") stack_cpus = argv[i + 1];
    if (a == "--workers") {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::atoi(n.c_str()));
    }
  }
  bench::PinTo(stack_cpus);
  castrel::testing::TempDir dir;
  castrel::testing::MakeClip(dir.path() + "/clip.mp4", castrel::testing::Seconds(2, 320, 180));
  const std::string clip = castrel::testing::ReadFile(dir.path() + "/clip.mp4");
  std::printf("fleet benchmark: %d tasks (converts of a 2 s clip, deletes, Kafka subtitle tasks); workers on cpus "
              "%s, the stack on %s; idle window %d s\n", tasks, worker_cpus.c_str(), stack_cpus.c_str(), idle_seconds);
  std::printf("%7s %8s %9s %13s %13s %10s %10s %18s %6s\n", "workers", "time s", "tasks/min", "task svc/task",
              "of it fetches", "peers/task", "store/task", "idle %core mean/max", "failed");
  std::fflush(stdout);
  std::string speedups;
  double first_rate = 0;
  for (int n : sizes) {
    auto f = RunFleet(n, tasks, idle_seconds, clip, dir.path(), worker_cpus);
    if (!f) return 1;
    std::printf("%7d %8.1f %9.1f %13.2f %13.2f %10.2f %10.2f %9.3f/%-8.3f %6d\n", f->workers, f->seconds,
                tasks * 60.0 / f->seconds, f->task_calls, f->fetches, f->peer_calls, f->store, f->idle_percent_mean,
                f->idle_percent_max, f->failed);
    const double rate = tasks * 60.0 / f->seconds;
    if (first_rate == 0) first_rate = rate;
    speedups += fmt::format("{}{} workers {:.2f}", speedups.empty() ? "" : ", ", n, rate / first_rate);
    for (const char* kind : {"convert", "delete", "subtitles"})
      std::printf("        %s task: %.2f task-service calls naming it (and one fetch), %.2f store requests\n", kind,
                  f->per_kind.task_calls[kind], f->per_kind.store[kind]);
    std::fflush(stdout);
  }
  std::printf("tasks/min over the first fleet's, in this run: %s\n", speedups.c_str());
  std::printf("aim: the calls per task of 2 and 4 workers no more than those of 1; a waiting worker under 0.1%% of a core\n");
  return 0;
}
