// Idle benchmark: two real workers with nothing to do, side by side on the
// same pinned cores, one with the Kafka recognition path configured and one
// without; then the Kafka worker's result delivery. Prints:
//  - each worker's CPU over the window, from utime + stime of
//    /proc/<pid>/stat, as a share of one core, and their ratio;
//  - the Kafka worker's threads by name: their CPU and how often they ran
//    (the third field of /proc/<pid>/task/<tid>/schedstat), i.e. who wakes;
//  - a result's latency from its produce (the local back end's write is
//    acknowledged) to its track published (the record file data carries
//    "subtitles"), median, min and max.
//
//   idle_bench [--seconds 60] [--settle 15] [--results 9]
//              [--worker-cpus 0,1] [--stack-cpus 2,3]
//
// The workers run the sample configuration (its 5 s pause after an empty
// fetch, its 1 s Kafka fetch wait). The stack's threads run on the stack's
// cores, the workers on theirs.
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
#include "test_support/fleet.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FleetStack;
using testing::FleetWorker;

// utime + stime of a /proc stat line, in clock ticks.
long long StatTicks(const std::string& path) {
  const std::string stat = testing::ReadFile(path);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  long long utime = 0, stime = 0;
  // After ") ": state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime.
  std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime);
  return utime + stime;
}

// A thread's name, CPU ticks, run time and times run.
struct ThreadTimes {
  std::string name;
  long long ticks = 0, run_ns = 0, runs = 0;
};

std::map<int, ThreadTimes> Threads(int pid) {
  std::map<int, ThreadTimes> out;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    ThreadTimes times;
    std::string comm = testing::ReadFile(t.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    times.name = comm;
    times.ticks = StatTicks(t.path().string() + "/stat");
    std::ifstream sched(t.path() / "schedstat");
    long long wait_ns = 0;
    sched >> times.run_ns >> wait_ns >> times.runs;
    out[std::stoi(t.path().filename().string())] = times;
  }
  return out;
}

// Per thread name (numbers dropped, so "rdk:broker1" and "rdk:broker2"
// share a line): the differences between two readings.
std::map<std::string, ThreadTimes> ByName(const std::map<int, ThreadTimes>& before,
                                          const std::map<int, ThreadTimes>& after) {
  std::map<std::string, ThreadTimes> out;
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    std::string name = a.name;
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }), name.end());
    ThreadTimes& sum = out[name];
    sum.name = name;
    sum.ticks += a.ticks - (b == before.end() ? 0 : b->second.ticks);
    sum.run_ns += a.run_ns - (b == before.end() ? 0 : b->second.run_ns);
    sum.runs += a.runs - (b == before.end() ? 0 : b->second.runs);
  }
  return out;
}

// The threads by name, busiest first.
void PrintThreads(const std::map<int, ThreadTimes>& before, const std::map<int, ThreadTimes>& after, double window) {
  std::vector<ThreadTimes> sorted;
  for (auto& [name, t] : ByName(before, after)) sorted.push_back(t);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.run_ns > b.run_ns; });
  for (const auto& t : sorted)
    if (t.runs > 0)
      std::printf("    %-16s %.4f %%  %.1f/s\n", t.name.c_str(), 100.0 * static_cast<double>(t.run_ns) / 1e9 / window,
                  static_cast<double>(t.runs) / window);
  std::fflush(stdout);
}

// How many published tracks the record file data calls carry so far.
int PublishedTracks(devstack::State& state) {
  int n = 0;
  for (const auto& c : state.Calls("UpdateRecordFileData", 0))
    n += c["request"]["filedata"].get<std::string>().find("\"subtitles\"") != std::string::npos;
  return n;
}

// Waits until `ready` holds, checking every millisecond; answers when it
// first held, or nothing after `limit`.
template <class F>
std::optional<Clock::time_point> WhenTrue(F ready, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ready()) return Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  using namespace castrel;
  int seconds = 60, settle = 15, results = 9;
  std::string worker_cpus = "0,1", stack_cpus = "2,3";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--settle") settle = std::atoi(argv[i + 1]);
    if (a == "--results") results = std::atoi(argv[i + 1]);
    if (a == "--worker-cpus") worker_cpus = argv[i + 1];
    if (a == "--stack-cpus") stack_cpus = argv[i + 1];
  }
  bench::PinTo(stack_cpus);
  castrel::testing::TempDir dir;
  FleetStack stack(4);
  if (!stack.ok()) {
    std::fprintf(stderr, "stack: %s\n", stack.error().message().c_str());
    return 1;
  }
  auto env_of = [&](const std::string& work, bool kafka) {
    auto env = stack.WorkerEnv(work);
    env["APPLICATION_SCANNING_FOR_NEW_TASKS_TIME"] = "5s";  // the sample's
    if (!kafka) env["APPLICATION_SPEECH_TO_TEXT_ENABLED"] = "false";
    return env;
  };
  FleetWorker with_kafka("kafka", dir.path() + "/kafka", env_of(dir.path() + "/kafka", true));
  FleetWorker without("plain", dir.path() + "/plain", env_of(dir.path() + "/plain", false));
  bench::PinTo(worker_cpus);
  with_kafka.Launch();
  without.Launch();
  bench::PinTo(stack_cpus);
  for (FleetWorker* w : {&with_kafka, &without})
    if (Error e = w->WaitServing()) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return 1;
    }
  std::printf("idle benchmark: workers on cpus %s, the stack on %s; %d s to settle, then %d s side by side\n",
              worker_cpus.c_str(), stack_cpus.c_str(), settle, seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  const long tick = sysconf(_SC_CLK_TCK);
  const auto threads0 = Threads(with_kafka.pid()), plain0 = Threads(without.pid());
  const long long k0 = StatTicks(fmt::format("/proc/{}/stat", with_kafka.pid()));
  const long long p0 = StatTicks(fmt::format("/proc/{}/stat", without.pid()));
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long k1 = StatTicks(fmt::format("/proc/{}/stat", with_kafka.pid()));
  const long long p1 = StatTicks(fmt::format("/proc/{}/stat", without.pid()));
  const double window = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto threads1 = Threads(with_kafka.pid()), plain1 = Threads(without.pid());
  // The same from the scheduler's run time, to the nanosecond (the ticks
  // above count a tenth of a per cent only as 6 ticks a minute).
  auto run_percent = [&](const std::map<int, ThreadTimes>& a, const std::map<int, ThreadTimes>& b) {
    long long ns = 0;
    for (const auto& [name, t] : ByName(a, b)) ns += t.run_ns;
    return 100.0 * static_cast<double>(ns) / 1e9 / window;
  };
  const double kafka_run = run_percent(threads0, threads1), plain_run = run_percent(plain0, plain1);

  auto percent = [&](long long ticks) { return 100.0 * static_cast<double>(ticks) / static_cast<double>(tick) / window; };
  const double kafka_pct = percent(k1 - k0), plain_pct = percent(p1 - p0);
  std::printf("waiting worker, %% of a core over %.0f s (/proc/<pid>/stat utime+stime):\n", window);
  std::printf("  with the Kafka channel: %.3f %%  (run time %.3f %%; aim < 0.1 %%)\n", kafka_pct, kafka_run);
  std::printf("  without:                %.3f %%  (run time %.3f %%)\n", plain_pct, plain_run);
  std::printf("  ratio: %.2f (run time %.2f)\n", plain_pct > 0 ? kafka_pct / plain_pct : 0.0,
              plain_run > 0 ? kafka_run / plain_run : 0.0);
  std::printf("  the Kafka worker's threads (name: %% of a core by run time, runs per second):\n");
  PrintThreads(threads0, threads1, window);

  // Result delivery: one subtitle task at a time, from the answer's produce
  // to the published track; only the Kafka worker takes them.
  (void)without.Stop(60s);
  std::vector<double> latencies;
  for (int i = 0; i < results; ++i) {
    const int answers = stack.topics().Snapshot()["answers"].get<int>();
    const int published = PublishedTracks(stack.state());
    const std::string id = stack.Enqueue(stack.Prepare("subtitles", fmt::format("r{}", i), ""));
    if (id.empty()) {
      std::fprintf(stderr, "enqueue: %s\n", stack.error().message().c_str());
      return 1;
    }
    auto produced = WhenTrue([&] { return stack.topics().Snapshot()["answers"].get<int>() > answers; }, 60s);
    auto shown = WhenTrue([&] { return PublishedTracks(stack.state()) > published; }, 60s);
    if (!produced || !shown) {
      std::fprintf(stderr, "result %d was not %s within 60 s; task %s, back end %s\n%s\n", i,
                   produced ? "published" : "answered", stack.state().Get("tasks", id).dump().c_str(),
                   stack.topics().Snapshot().dump().c_str(), with_kafka.Outputs().back().c_str());
      return 1;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(*shown - *produced).count());
  }
  if (!latencies.empty())
    std::printf("result latency, produce to published track, %d results: median %.0f ms, min %.0f, max %.0f\n",
                results, bench::Median(latencies), *std::min_element(latencies.begin(), latencies.end()),
                *std::max_element(latencies.begin(), latencies.end()));
  if (!latencies.empty()) {
    // Waiting again, now that its clients have written and read.
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const auto a = Threads(with_kafka.pid());
    const auto t2 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double again = std::chrono::duration<double>(Clock::now() - t2).count();
    const auto b = Threads(with_kafka.pid());
    std::printf("the Kafka worker waiting again after them: run time %.3f %% of a core over %.0f s\n",
                run_percent(a, b) * window / again, again);
    PrintThreads(a, b, again);
  }
  (void)with_kafka.Stop(60s);
  return 0;
}
