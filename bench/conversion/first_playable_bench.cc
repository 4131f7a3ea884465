// First-playable benchmark: how long after a convert task starts its record
// becomes playable, beside the 360p command alone on the same source.
//
// The real worker (the castrel binary with the sample configuration and its
// renditions) runs against the local stack: the signature-checking S3
// server and the peer stack over gRPC, both in this process. For each source
// (a 1080p30 clip with sound of 60 s, and with --long one of 600 s) it
// measures, in rounds that rotate which side goes first:
//  - the task: from its fetch (its status leaves "job_ready") to the video
//    API's first UpdateRecordMeta call, the 360p rendition's record-meta
//    update; the worker is then stopped (its media commands die with it)
//    and a fresh one serves the next round;
//  - the bare command: the 360p encoder command the worker runs, built from
//    the same configuration for the same source, alone.
// It prints the median, min and max of each side and of their ratio, round
// by round. Then one whole convert task shows the worker's own peak resident
// memory (VmHWM; its children not included) beside its idle figure.
//
//   first_playable_bench [--long] [--rounds 3] [--cores 0,1] [--keep DIR] [--binary PATH] [--against PATH]
//                        [--sprites-order] [--memory-only]
//
// --sprites-order also times the commands that follow the 360p rendition,
// the sprites' two before the larger renditions' run and beside it, in
// alternating rounds: where the sprites go is chosen by that figure.
// --memory-only skips the rounds and measures the memory alone.
// --binary measures another build of the worker (the one beside this
// program by default); --against measures a second build in the same
// rounds, a third side beside the two, for a before/after in one run.
// --keep DIR keeps the sources and each round's worker output
// (DIR/worker-N.log), whose timestamps show what stood before the encode.
// The worker and the bare command run pinned to --cores (taskset); this
// program keeps off them.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "base/uuid.h"
#include "base/process.h"
#include "bench_util.h"
#include "config/config.h"
#include "devstack/devstack.h"
#include "media/ffmpeg.h"
#include "media/source_shape.h"
#include "conversion/sprites.h"
#include "storage/s3_client.h"
#include "test_support/build_dirs.h"
#include "test_support/s3_server.h"
#include "test_support/string_reader.h"
#include "test_support/subprocess.h"
#include "test_support/worker_process.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

// The sample configuration's records bucket, as WorkerEnv names it.
constexpr char kBucket[] = "castrel-records";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "0,1" → {0, 1}; ranges ("0-3") too.
std::set<int> CoreList(const std::string& text) {
  std::set<int> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    const int lo = std::atoi(part.c_str()), hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi; ++c) out.insert(c);
  }
  return out;
}

// This program, and the stack it serves, off the measured cores (when the
// machine has others).
void KeepOff(const std::set<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  int left = 0;
  for (int c = 0; c < n; ++c)
    if (!cores.count(c)) {
      CPU_SET(c, &set);
      ++left;
    }
  if (left > 0) (void)::sched_setaffinity(0, sizeof set, &set);  // unpinned figures are still figures
}

// A "VmHWM:"/"VmRSS:" reading of a process, in KiB (-1 when gone).
long StatusKiB(int pid, const std::string& field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}

struct Stats {
  double median, min, max;
};
Stats Of(const std::vector<double>& v) {
  return {bench::Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

class Bench {
 public:
  Bench(std::string dir, std::string cores, bool keep_logs)
      : dir_(std::move(dir)), cores_(std::move(cores)), keep_logs_(keep_logs) {}

  Error Start() {
    auto s3 = testing::S3TestServer::Start({.buckets = {kBucket}});
    if (!s3) return s3.error();
    s3_ = std::move(*s3);
    auto peers = devstack::Devstack::Start([] {
      devstack::Options o;
      o.control_listen = "";
      return o;
    }());
    if (!peers) return peers.error();
    peers_ = std::move(*peers);
    auto store = S3Client::New("main", kBucket,
                               {.host = s3_->endpoint(), .access_key = s3_->access_key(), .secret_key = s3_->secret_key()});
    if (!store) return store.error();
    store_ = *store;
    env_ = testing::WorkerEnv(*s3_, *peers_, dir_ + "/work", false);
    // The configuration the worker reads, for the bare command.
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    return ParseCommonConfig(testing::SourceDir() + "/configs/castrel.yaml", cfg_);
  }

  Error Upload(const std::string& key, const std::string& path) {
    auto reader = FileReader::Open(path);
    if (!reader) return reader.error();
    auto size = (*reader)->Size();
    if (!size) return size.error();
    auto put = store_->PutObject(Context::Background().WithTimeout(10min), key, **reader, *size);
    return put ? Error() : put.error();
  }

  // A fresh worker of `binary`, pinned; waits until it serves.
  Error StartWorker(const std::string& binary) {
    worker_.reset();
    worker_ = std::make_unique<testing::ChildProcess>(testing::ChildProcess::Options{
        {"/usr/bin/taskset", "-c", cores_, binary, "-config",
         testing::SourceDir() + "/configs/castrel.yaml"},
        env_,
        dir_});
    if (!worker_->WaitForOutput("castrel started", 60s))
      return Error::Format("the worker did not start: {}{}", worker_->Stdout(), worker_->Stderr());
    std::this_thread::sleep_for(500ms);  // past start-up's own work
    return {};
  }
  void StopWorker() {
    worker_->Signal(SIGTERM);
    if (!worker_->Wait(60s)) {
      worker_->Signal(SIGKILL);
      (void)worker_->Wait(30s);  // gone either way
    }
  }

  // A convert task of the stored `key` with a fresh record; its id.
  Result<std::string> Enqueue(const std::string& key) {
    const std::string record = Uuid::NewRandom().str(), file = Uuid::NewRandom().str();
    auto seeded = peers_->state().Seed(
        {{"records", json::array({{{"record_id", record}}})},
         {"record_files", json::array({{{"id", file}, {"record_id", record}, {"file_data", {{"s3_id", "main"}}}}})}});
    if (!seeded) return Fail(seeded.error());
    json meta = {{"record_id", record},
                 {"record_file_id", file},
                 {"source", "upload"},
                 {"source_record_id", Uuid::NewRandom().str()},
                 {"s3_data", {{"id", "main"}, {"path", key}}}};
    auto t = peers_->state().EnqueueTask({{"task_type", "convert_task"}, {"record_id", record}, {"metadata", meta}});
    if (!t) return Fail(t.error());
    record_ = record;
    return (*t)["id"].get<std::string>();
  }

  bool RecordMetaUpdated() {
    for (const auto& c : peers_->state().Calls("UpdateRecordMeta", 0))
      if (c["request"].dump().find(record_) != std::string::npos) return true;
    return false;
  }

  // Seconds from the task's fetch to its record-meta update, on a fresh
  // worker of `binary` that is stopped afterwards.
  Result<double> TaskToFirstPlayable(const std::string& binary, const std::string& key) {
    if (Error e = StartWorker(binary)) return Fail(e);
    auto id = Enqueue(key);
    if (!id) return Fail(id.error());
    std::optional<Clock::time_point> started;
    const auto give_up = Clock::now() + 30min;
    for (;;) {
      if (!started && peers_->state().Get("tasks", *id).value("status", "") != "job_ready") started = Clock::now();
      if (started && RecordMetaUpdated()) break;
      const std::string status = peers_->state().Get("tasks", *id).value("status", "");
      if (status == "job_error" || Clock::now() > give_up) {
        StopWorker();
        return Failf("the task ended {} before the record meta was updated: {}", status, worker_->Stderr());
      }
      std::this_thread::sleep_for(2ms);
    }
    const double s = Seconds(Clock::now() - *started);
    StopWorker();
    if (keep_logs_) std::ofstream(fmt::format("{}/worker-{}.log", dir_, ++runs_)) << worker_->Stderr() << worker_->Stdout();
    return s;
  }

  // The worker sizes its encoder threads to its share of the cores.
  int EncoderThreads() const {
    const auto pinned = static_cast<unsigned>(CoreList(cores_).size());
    if (cfg_.application.max_threads_count == 0 && pinned < std::thread::hardware_concurrency())
      return static_cast<int>(pinned);
    return cfg_.application.max_threads_count;
  }

  // Seconds of the worker's 360p command alone on `source`.
  Result<double> Bare360(const std::string& source) {
    auto shape = ProbeSourceShape(Context::Background(), source);
    if (!shape) return Fail(shape.error());
    const std::string out = dir_ + "/bare";
    fs::remove_all(out);
    const Resolution& r = cfg_.application.resolutions.First();
    fs::create_directories(out + "/" + r.Name());
    const std::string cmd = "taskset -c " + ShellQuote(cores_) + " " +
                            ConvertToHlsCommand("", source, out, {r}, EncoderThreads(), *shape);
    const auto t0 = Clock::now();
    CommandResult run = RunCommand(Context::Background(), cmd, {.collect_output = false});
    const double s = Seconds(Clock::now() - t0);
    fs::remove_all(out);
    if (run.err) return Fail(run.err);
    return s;
  }

  // The commands the worker runs after the 360p rendition: the sprites'
  // thumbnail pass and montage, and the run of the three larger renditions;
  // one after the other, or the sprites beside the renditions. Seconds.
  Result<double> AfterFirstRendition(const std::string& source, bool beside) {
    auto shape = ProbeSourceShape(Context::Background(), source);
    if (!shape) return Fail(shape.error());
    auto duration = GetDuration(Context::Background(), source);
    if (!duration) return Fail(duration.error());
    const std::string out = dir_ + "/after", thumbs = out + "/thumbs", sheets = out + "/sheets";
    fs::remove_all(out);
    const std::vector<Resolution> larger = cfg_.application.resolutions.Rest();
    for (const auto& r : larger) fs::create_directories(out + "/" + r.Name());
    fs::create_directories(thumbs);
    fs::create_directories(sheets);
    const std::string pin = "taskset -c " + ShellQuote(cores_) + " ";
    const std::string sprites =
        "(" + pin + CreateThumbnailsCommand(source, thumbs, SpritePeriodSeconds(*duration), 160, 90, *shape) + " && " +
        pin + CreateSpritesCommand(thumbs, sheets, 160, 90) + ")";
    const std::string renditions = pin + ConvertToHlsCommand("", source, out, larger, EncoderThreads(), *shape);
    const std::string cmd = beside ? sprites + " & " + renditions + " && wait $!" : sprites + " && " + renditions;
    const auto t0 = Clock::now();
    CommandResult run = RunCommand(Context::Background(), "(" + cmd + ") >/dev/null 2>&1", {.collect_output = false});
    const double s = Seconds(Clock::now() - t0);
    fs::remove_all(out);
    if (run.err) return Fail(run.err);
    return s;
  }

  // The worker's own idle and peak resident memory (KiB) around one whole
  // convert task of `key`.
  Result<std::pair<long, long>> TaskMemory(const std::string& binary, const std::string& key) {
    if (Error e = StartWorker(binary)) return Fail(e);
    std::this_thread::sleep_for(2s);
    const long idle = StatusKiB(worker_->pid(), "VmHWM:");
    auto id = Enqueue(key);
    if (!id) return Fail(id.error());
    std::string status;
    for (const auto give_up = Clock::now() + 60min; Clock::now() < give_up;) {
      status = peers_->state().Get("tasks", *id).value("status", "");
      if (status == "job_success" || status == "job_error") break;
      std::this_thread::sleep_for(50ms);
    }
    const long peak = StatusKiB(worker_->pid(), "VmHWM:");
    StopWorker();
    if (status != "job_success") return Failf("the task ended {}: {}", status, worker_->Stderr());
    return std::pair{idle, peak};
  }

 private:
  std::string dir_, cores_;
  bool keep_logs_ = false;  // each round's worker output kept as <dir>/worker-N.log
  int runs_ = 0;
  std::unique_ptr<testing::S3TestServer> s3_;
  std::unique_ptr<devstack::Devstack> peers_;
  std::shared_ptr<S3Client> store_;
  std::map<std::string, std::string> env_;
  Config cfg_;
  std::unique_ptr<testing::ChildProcess> worker_;
  std::string record_;
};

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  using namespace castrel;
  bool long_source = false, sprites_order = false, memory_only = false;
  int rounds = 3;
  std::string cores = "0,1", keep, binary = castrel::testing::BinaryDir() + "/castrel", against;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--long") long_source = true;
    else if (a == "--sprites-order") sprites_order = true;
    else if (a == "--memory-only") memory_only = true;
    else if (i + 1 < argc && a == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    else if (i + 1 < argc && a == "--cores") cores = argv[++i];
    else if (i + 1 < argc && a == "--keep") keep = argv[++i];
    else if (i + 1 < argc && a == "--binary") binary = argv[++i];
    else if (i + 1 < argc && a == "--against") against = argv[++i];
    else {
      std::fprintf(stderr, "usage: first_playable_bench [--long] [--rounds N] [--cores LIST] [--keep DIR] [--binary PATH] "
                   "[--against PATH] [--sprites-order] [--memory-only]\n");
      return 2;
    }
  }
  KeepOff(CoreList(cores));
  char tmpl[] = "/tmp/castrel-first-playable-XXXXXX";
  const std::string dir = keep.empty() ? mkdtemp(tmpl) : keep;
  fs::create_directories(dir);
  Bench bench(dir, cores, !keep.empty());
  if (Error e = bench.Start()) {
    std::fprintf(stderr, "stack: %s\n", e.message().c_str());
    return 1;
  }

  // The builds measured: this one, and with --against another, side by side.
  struct Build {
    std::string name, path;
    std::vector<double> task, ratio;
  };
  std::vector<Build> builds = {{against.empty() ? "task" : "task (--binary)", binary, {}, {}}};
  if (!against.empty()) builds.push_back({"task (--against)", against, {}, {}});
  std::vector<int> lengths = {60};
  if (long_source) lengths.push_back(600);
  std::printf("worker and bare command pinned to cores %s; %d rounds per source, the sides' order rotating\n",
              cores.c_str(), rounds);
  if (!against.empty()) std::printf("--binary %s\n--against %s\n", binary.c_str(), against.c_str());
  std::string memory_key;
  for (int seconds : lengths) {
    const std::string source = fmt::format("{}/source-{}.mp4", dir, seconds);
    const std::string key = fmt::format("bench/{}s/video.mp4", seconds);
    std::printf("\nmaking a %d s 1080p30 source with sound...\n", seconds);
    std::fflush(stdout);
    if (!fs::exists(source) &&
        RunCommand(Context::Background(),
                   fmt::format("ffmpeg -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
                               "sine=frequency=440 -t {} -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
                               "-b:v 4M {}",
                               seconds, ShellQuote(source)))
            .err) {
      std::fprintf(stderr, "could not make the source\n");
      return 1;
    }
    if (Error e = bench.Upload(key, source)) {
      std::fprintf(stderr, "upload: %s\n", e.message().c_str());
      return 1;
    }
    if (memory_key.empty()) memory_key = key;
    if (memory_only) continue;
    for (Build& b : builds) b.task.clear(), b.ratio.clear();
    std::vector<double> bare;
    // Side 0 is the bare command, side i the i-th build; each round starts
    // one side later than the one before.
    const int sides = static_cast<int>(builds.size()) + 1;
    for (int r = 0; r < rounds; ++r) {
      std::vector<double> got(sides);
      for (int k = 0; k < sides; ++k) {
        const int side = (r + k) % sides;
        auto s = side == 0 ? bench.Bare360(source) : bench.TaskToFirstPlayable(builds[side - 1].path, key);
        if (!s) {
          std::fprintf(stderr, "%s: %s\n", side == 0 ? "bare command" : builds[side - 1].name.c_str(),
                       s.error().message().c_str());
          return 1;
        }
        got[side] = *s;
      }
      bare.push_back(got[0]);
      std::string line = fmt::format("  round {}: 360p command alone {:.2f} s", r + 1, got[0]);
      for (int i = 1; i < sides; ++i) {
        Build& b = builds[i - 1];
        b.task.push_back(got[i]);
        b.ratio.push_back(got[i] / got[0]);
        line += fmt::format("; {} to record-meta update {:.2f} s, ratio {:.3f}", b.name, got[i], got[i] / got[0]);
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    if (sprites_order) {
      std::vector<double> after, beside;
      for (int r = 0; r < rounds; ++r)
        for (int side = 0; side < 2; ++side) {
          const bool b = (side == 0) != (r % 2 == 0);
          auto s = bench.AfterFirstRendition(source, b);
          if (!s) {
            std::fprintf(stderr, "commands after 360p: %s\n", s.error().message().c_str());
            return 1;
          }
          (b ? beside : after).push_back(*s);
        }
      const Stats a = Of(after), b = Of(beside);
      std::printf("%d s source: sprites then the larger renditions %.2f s (min %.2f, max %.2f); sprites beside "
                  "them %.2f s (min %.2f, max %.2f)\n",
                  seconds, a.median, a.min, a.max, b.median, b.min, b.max);
    }
    const double aim = seconds >= 600 ? 1.05 : 1.25;
    const Stats bs = Of(bare);
    std::printf("%d s source: 360p command alone %.2f s (min %.2f, max %.2f)\n", seconds, bs.median, bs.min, bs.max);
    for (const Build& b : builds) {
      const Stats ts = Of(b.task), rs = Of(b.ratio);
      std::printf("%d s source: %s start to 360p record-meta update %.2f s (min %.2f, max %.2f); first-playable "
                  "ratio %.3f (min %.3f, max %.3f; aim <= %.2f)\n",
                  seconds, b.name.c_str(), ts.median, ts.min, ts.max, rs.median, rs.min, rs.max, aim);
    }
    std::fflush(stdout);
  }

  for (const Build& b : builds) {
    std::printf("\none whole convert task of the %s source on %s for the worker's memory...\n", memory_key.c_str(),
                b.path.c_str());
    std::fflush(stdout);
    auto memory = bench.TaskMemory(b.path, memory_key);
    if (!memory) {
      std::fprintf(stderr, "memory: %s\n", memory.error().message().c_str());
      return 1;
    }
    std::printf("worker's own peak resident memory (VmHWM, children excluded): idle %.1f MiB, through a whole "
                "convert task %.1f MiB (aim < 64 MiB)\n",
                static_cast<double>(memory->first) / 1024, static_cast<double>(memory->second) / 1024);
  }
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
