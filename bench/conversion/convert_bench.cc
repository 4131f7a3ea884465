// Convert-task benchmark: the real worker converting a generated 1080p30
// source with the sample configuration's four renditions against the local
// stack, beside the same media commands run alone on the same cores, in
// alternating rounds; for a source of --seconds and one of --large-seconds
// (the same picture and sound, only longer). Prints per source, as medians of
// the rounds: both sides' wall time and CPU and their ratios, the worker's
// peak resident memory (VmHWM of the worker process, idle and over the
// task), its largest media command's, the peak size of its working
// directory, and the tasks an hour one worker on these cores sustains; then
// the sizing figures per source-minute.
//
//   convert_bench [--seconds 60] [--large-seconds 600] [--no-large] [--rounds 3]
//                 [--worker-cpus 0,1] [--stack-cpus 2,3] [--keep DIR]
//
// The worker and the bare commands run on the worker's cores; the stack (S3
// server, peers) and this program's sampling on the stack's. The task's
// time is the task service's, from "job_processing" to "job_success"; its
// CPU is the worker's own and its waited-for children's (/proc/<pid>/stat).
// A fresh worker per task, so each peak is that task's.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "conversion/sprites.h"
#include "media/ffmpeg.h"
#include "test_support/fleet.h"
#include "test_support/worker_process.h"

namespace castrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::FleetStack;
using testing::FleetWorker;

// Measures a whole convert task inside a child process and turns its figures into ratios and
// per-minute costs. main encodes a source and, unless told not to, a heavier one, then starts
// itself with --task for each. RunOne there builds the processor over a directory store and fakes,
// runs one task while PeakSize watches its directory, and with --bare runs the media commands
// again one by one. It reports through a single JSON line that main reads by field name. The
// readings of CPU and memory are cumulative for the process, so the order in which RunOne takes
// them matters.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU-seconds (user and system) this process's waited-for children used.
double ChildCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Bytes of the files below `dir`.
long long TreeBytes(const std::string& dir) {
  // The tree changes while it is walked, because the task creates and deletes files meanwhile.
  // Errors therefore go into error codes instead of exceptions; a directory that is missing gives
  // 0, and an error during the walk ends it with the sum so far.
  long long total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += static_cast<long long>(it->file_size(size_ec));
  }
  return total;
}

// Seconds since the epoch of the task service's "2027-01-04T07:23:05.066472992Z".
double TimeOf(const std::string& text) {
  std::tm tm{};
  double sec = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + sec;
}

struct TaskFigures {
  double wall = 0, cpu = 0;
  long idle_hwm_kib = 0, hwm_kib = 0, child_hwm_kib = 0;
  long long disk_peak = 0;
};

struct BareFigures {
  double wall = 0, cpu = 0, cpu_360 = 0, cpu_rest = 0, cpu_pictures = 0;
};

struct Bench {
  FleetStack& stack;
  std::string dir, worker_cpus, stack_cpus;
  int threads = 0;  // the worker's encoder threads: one per core it has
  int tasks = 0;

  // One convert task of `source` on a fresh worker; nothing on failure.
  std::optional<TaskFigures> Task(const std::string& source_bytes) {
    const std::string name = fmt::format("t{}", tasks++), work = dir + "/work-" + name;
    auto env = stack.WorkerEnv(work);
    for (auto it = env.begin(); it != env.end();)  // the sample's renditions, not the stack's small ones
      it = it->first.starts_with("APPLICATION_RESOLUTIONS_") ? env.erase(it) : std::next(it);
    env["APPLICATION_SPEECH_TO_TEXT_ENABLED"] = "false";
    FleetWorker worker(name, work, env);
    bench::PinTo(worker_cpus);
    worker.Launch();
    bench::PinTo(stack_cpus);
    if (Error e = worker.WaitServing()) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    TaskFigures f;
    f.idle_hwm_kib = bench::ProcessRssKb(worker.pid(), "VmHWM:");
    const std::string stat = fmt::format("/proc/{}/stat", worker.pid());
    const double cpu0 = bench::StatCpuSeconds(stat, true);
    const std::string id = stack.Enqueue(stack.Prepare("convert", name, source_bytes));
    if (id.empty()) {
      std::fprintf(stderr, "enqueue: %s\n", stack.error().message().c_str());
      return std::nullopt;
    }
    json task;
    for (const auto until = Clock::now() + 60min;;) {
      task = stack.state().Get("tasks", id);
      const std::string status = task.value("status", "");
      if (status == "job_success" || status == "job_error") break;
      if (Clock::now() > until) {
        std::fprintf(stderr, "task %s did not end within an hour\n", id.c_str());
        return std::nullopt;
      }
      // The media commands' peaks (the worker's descendants), read while
      // they run.
      for (int pid : testing::WithDescendants(testing::ProcessTable(), worker.pid()))
        if (pid != worker.pid()) f.child_hwm_kib = std::max(f.child_hwm_kib, bench::ProcessRssKb(pid, "VmHWM:"));
      f.disk_peak = std::max(f.disk_peak, TreeBytes(work + "/tasks"));
      std::this_thread::sleep_for(50ms);
    }
    f.cpu = bench::StatCpuSeconds(stat, true) - cpu0;
    f.hwm_kib = bench::ProcessRssKb(worker.pid(), "VmHWM:");
    (void)worker.Stop(60s);
    if (task["status"] != "job_success") {
      std::fprintf(stderr, "convert task failed: %s\n", task.dump().c_str());
      return std::nullopt;
    }
    double started = 0, ended = 0;
    for (const auto& h : task["status_history"]) {
      if (h["status"] == "job_processing") started = TimeOf(h["at"]);
      if (h["status"] == "job_success") ended = TimeOf(h["at"]);
    }
    f.wall = ended - started;
    fs::remove_all(work);
    return f;
  }

  // The task's media commands on the same source, one after another, on the
  // worker's cores; nothing on failure.
  std::optional<BareFigures> Bare(const std::string& source, const Config& cfg) {
    const std::string root = dir + "/bare", input = root + "/video.mp4", out = root + "/hls";
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy_file(source, input);
    auto duration = GetDuration(Context::Background(), input);
    if (!duration) return std::nullopt;
    const std::string pictures = root + "/pictures";
    for (const char* d : {"/1", "/2", "/3", "/thumbs", "/sheets"}) fs::create_directories(pictures + d);
    const auto& rs = cfg.application.resolutions;
    for (const auto& r : rs.ladder)
      fs::create_directories(out + "/" + r.Name());
    std::vector<std::string> cmds = {ProbeCommand(input), ProbeCommand(input)};
    for (auto [n, at] : {std::pair{1, 0.1}, {2, 0.5}, {3, 0.75}})
      cmds.push_back(CreatePreviewCommand(input, fmt::format("{}/{}/original.jpg", pictures, n),
                                          std::chrono::nanoseconds(static_cast<long long>(duration->count() * at))));
    cmds.push_back(CreateThumbnailsCommand(input, pictures + "/thumbs", SpritePeriodSeconds(*duration), 160, 90));
    cmds.push_back(CreateSpritesCommand(pictures + "/thumbs", pictures + "/sheets", 160, 90));
    cmds.push_back(ConvertToHlsCommand("", input, out, {rs.First()}, threads));
    cmds.push_back(ConvertToHlsCommand("", input, out, rs.Rest(), threads));
    BareFigures f;
    bench::PinTo(worker_cpus);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < cmds.size(); ++i) {
      const double c0 = ChildCpuSeconds();
      CommandResult run = RunCommand(Context::Background(), cmds[i], {.collect_output = false});
      if (run.err) {
        std::fprintf(stderr, "bare command failed: %s\n", run.err.message().c_str());
        return std::nullopt;
      }
      // The last two commands are the rendition runs; the rest make pictures.
      const double used = ChildCpuSeconds() - c0;
      (i + 2 == cmds.size() ? f.cpu_360 : i + 1 == cmds.size() ? f.cpu_rest : f.cpu_pictures) += used;
      f.cpu += used;
    }
    f.wall = Seconds(Clock::now() - t0);
    bench::PinTo(stack_cpus);
    fs::remove_all(root);
    return f;
  }
};

template <class T, class F>
double MedianOf(const std::vector<T>& v, F field) {
  std::vector<double> x;
  for (const auto& e : v) x.push_back(static_cast<double>(field(e)));
  return bench::Median(x);
}

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  using namespace castrel;
  int seconds = 60, large_seconds = 0, rounds = 3;
  bool large = true;
  std::string keep, worker_cpus = "0,1", stack_cpus = "2,3";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-large") large = false;
    if (i + 1 >= argc) continue;
    if (a == "--seconds") seconds = std::atoi(argv[++i]);
    else if (a == "--large-seconds") large_seconds = std::atoi(argv[++i]);
    else if (a == "--rounds") rounds = std::atoi(argv[++i]);
    else if (a == "--worker-cpus") worker_cpus = argv[++i];
    else if (a == "--stack-cpus") stack_cpus = argv[++i];
    else if (a == "--keep") keep = argv[++i];
  }
  if (large_seconds <= 0) large_seconds = seconds * 10;
  bench::PinTo(stack_cpus);
  char tmpl[] = "/tmp/castrel-convert-bench-XXXXXX";
  const std::string dir = keep.empty() ? mkdtemp(tmpl) : keep;
  fs::create_directories(dir);

  Config cfg = New();
  if (Error e = ParseCommonConfig(castrel::testing::SourceDir() + "/configs/castrel.yaml", cfg)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  FleetStack stack(1);
  if (!stack.ok()) {
    std::fprintf(stderr, "stack: %s\n", stack.error().message().c_str());
    return 1;
  }
  Bench bench{stack, dir, worker_cpus, stack_cpus, static_cast<int>(bench::CpuList(worker_cpus).size())};

  // The same picture and sound at the same bit rate; the larger only longer.
  struct Source {
    int seconds;
    std::string path, bytes;
    std::vector<TaskFigures> tasks;
    std::vector<BareFigures> bare;
  };
  std::vector<Source> sources = {{seconds, dir + "/source.mp4", "", {}, {}}};
  if (large) sources.push_back({large_seconds, dir + "/source-large.mp4", "", {}, {}});
  for (auto& s : sources) {
    std::printf("making a %d s 1080p30 source with sound...\n", s.seconds);
    std::fflush(stdout);
    const std::string gen = fmt::format(
        "ffmpeg -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440 -t {} "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 4M -c:a aac {}",
        s.seconds, ShellQuote(s.path));
    if (RunCommand(Context::Background(), gen).err) return 1;
    s.bytes = castrel::testing::ReadFile(s.path);
  }

  std::printf("%d rounds, each of the task and its bare commands (alternating which goes first), per source; "
              "worker on cpus %s, stack on %s\n", rounds, worker_cpus.c_str(), stack_cpus.c_str());
  std::fflush(stdout);
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : sources) {
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (r % 2 == 0)) {
          auto t = bench.Task(s.bytes);
          if (!t) return 1;
          s.tasks.push_back(*t);
          std::printf("  round %d, %d s: task %.2f s, %.1f CPU-s, worker peak %.1f MiB\n", r + 1, s.seconds, t->wall,
                      t->cpu, t->hwm_kib / 1024.0);
        } else {
          auto b = bench.Bare(s.path, cfg);
          if (!b) return 1;
          s.bare.push_back(*b);
          std::printf("  round %d, %d s: bare %.2f s, %.1f CPU-s\n", r + 1, s.seconds, b->wall, b->cpu);
        }
        std::fflush(stdout);
      }
    }
  }

  std::printf("\nmedians of %d rounds; ratios are the task over its bare commands, measured side by side:\n", rounds);
  for (const auto& s : sources) {
    const double tw = MedianOf(s.tasks, [](auto& t) { return t.wall; });
    const double bw = MedianOf(s.bare, [](auto& b) { return b.wall; });
    const double tc = MedianOf(s.tasks, [](auto& t) { return t.cpu; });
    const double bc = MedianOf(s.bare, [](auto& b) { return b.cpu; });
    std::printf("%d s source (%.1f MB):\n", s.seconds, static_cast<double>(s.bytes.size()) / 1e6);
    std::printf("  wall: task %.2f s, bare %.2f s, ratio %.3f (aim <= 1.10)\n", tw, bw, tw / bw);
    std::printf("  CPU:  task %.1f CPU-s, bare %.1f CPU-s, ratio %.3f\n", tc, bc, tc / bc);
    std::printf("  worker peak resident (VmHWM): %.1f MiB over the task, %.1f MiB idle (aim <= 64 MiB)\n",
                MedianOf(s.tasks, [](auto& t) { return t.hwm_kib; }) / 1024,
                MedianOf(s.tasks, [](auto& t) { return t.idle_hwm_kib; }) / 1024);
    std::printf("  largest media command (VmHWM, sampled every 50 ms): %.1f MiB\n",
                MedianOf(s.tasks, [](auto& t) { return t.child_hwm_kib; }) / 1024);
    std::printf("  peak size of the task's working directory: %.1f MB\n",
                MedianOf(s.tasks, [](auto& t) { return t.disk_peak; }) / 1e6);
    std::printf("  one worker on these %d cores: %.0f such tasks an hour\n", bench.threads, 3600 / tw);
  }

  // Sizing: per source-minute of the first source.
  const Source& s = sources.front();
  const double minutes = s.seconds / 60.0;
  std::printf("\nsizing, per source-minute of a 1080p30 source (CPU-seconds are user + system):\n");
  std::printf("  360p run: %.1f CPU-s; 480p+720p+1080p run: %.1f CPU-s; previews and sprites: %.1f CPU-s\n",
              MedianOf(s.bare, [](auto& b) { return b.cpu_360; }) / minutes,
              MedianOf(s.bare, [](auto& b) { return b.cpu_rest; }) / minutes,
              MedianOf(s.bare, [](auto& b) { return b.cpu_pictures; }) / minutes);
  std::printf("  whole convert task (the worker and its commands): %.1f CPU-s\n",
              MedianOf(s.tasks, [](auto& t) { return t.cpu; }) / minutes);
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
