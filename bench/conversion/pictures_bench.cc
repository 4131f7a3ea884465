// Previews-and-sprites benchmark: the wall time of the two steps against
// their media commands (three frame grabs, the thumbnail run, the montage)
// run alone on the same source, and castrel's own peak resident memory
// during the steps, for a 60 s and a 10 min 1080p source.
//
//   pictures_bench [--short 60] [--long 600] [--reps 3] [--keep DIR]
//
// A length of 0 skips that source; --keep reuses the sources made there.
//
// Each measurement runs in a fresh child process of this program, so the
// peak resident size it reports (getrusage RUSAGE_SELF, media tools
// excluded) belongs to that run alone. Steps and bare commands alternate,
// so both see the same machine load; medians are printed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "media/ffmpeg.h"
#include "conversion/pictures.h"
#include "conversion/previews.h"
#include "conversion/sprites.h"
#include "bench_util.h"
#include "directory_store.h"
#include "ops/logging/logger.h"
#include "test_support/fake_orvo_api.h"

namespace castrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Field;
using bench::Median;
using bench::RunChild;
const std::vector<double> kFractions = {0.1, 0.5, 0.75};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// User plus system CPU seconds of this process, or of its finished children
// (the media tools).
double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// One result line: wall time, peak memory, and the CPU spent since the
// given readings by castrel itself and by the tools.
void PrintRun(Clock::time_point t0, double self0, double children0) {
  std::printf(R"({"s":%.3f,"rss_kib":%ld,"self_cpu":%.3f,"tools_cpu":%.3f})" "\n", Seconds(Clock::now() - t0),
              PeakRssKiB(), CpuSeconds(RUSAGE_SELF) - self0, CpuSeconds(RUSAGE_CHILDREN) - children0);
}

// The source where the convert task would have it.
TaskPaths Place(const std::string& work, const std::string& source) {
  TaskPaths p;
  p.record_local_path = work + "/records/rec/video.mp4";
  p.generation_local_dir_path = work + "/hls/rec";
  p.s3_dir_path = "rec";
  fs::create_directories(fs::path(p.record_local_path).parent_path());
  fs::copy_file(source, p.record_local_path, fs::copy_options::overwrite_existing);
  return p;
}

// CreatePreviews then CreateSprites, as the convert task calls them.
int RunSteps(const std::string& work, const std::string& source) {
  Application app;
  app.max_tasks_processing_count = 1;
  StartImageLibrary(ImageLimitsFor(app, std::thread::hardware_concurrency()));
  const TaskPaths p = Place(work, source);
  auto duration = GetDuration(Context::Background(), p.record_local_path);
  if (!duration) return 1;
  bench::DirectoryStore store(work + "/store");
  testing::FakeOrvoAPI orvo;
  HlsEnv hls;
  hls.repo = &store;
  hls.records_s3_id = "records";
  hls.save_attempts = 3;
  hls.logger = NopLogger();
  const Uuid record = Uuid::NewRandom(), file = Uuid::NewRandom();

  const double self0 = CpuSeconds(RUSAGE_SELF), children0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  auto preview =
      CreatePreviews({&orvo, hls, 9, 9, hls.logger}, Context::Background(), *duration, kFractions, p, record);
  if (!preview) {
    std::fprintf(stderr, "createPreviews: %s\n", preview.error().message().c_str());
    return 1;
  }
  auto sprites = CreateSprites({hls, hls.logger}, Context::Background(), *duration, p, record, file);
  if (!sprites) {
    std::fprintf(stderr, "createSprites: %s\n", sprites.error().message().c_str());
    return 1;
  }
  PrintRun(t0, self0, children0);
  return 0;
}

// The same media commands alone, one after another.
int RunBare(const std::string& work, const std::string& source) {
  const TaskPaths p = Place(work, source);
  auto duration = GetDuration(Context::Background(), p.record_local_path);
  if (!duration) return 1;
  const std::string dir = work + "/bare";
  for (const char* d : {"/1", "/2", "/3", "/thumbs", "/sheets"}) fs::create_directories(dir + d);
  std::vector<std::string> cmds;
  for (size_t i = 0; i < kFractions.size(); ++i)
    cmds.push_back(CreatePreviewCommand(
        p.record_local_path, fmt::format("{}/{}/original.jpg", dir, i + 1),
        std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(duration->count()) * kFractions[i]))));
  cmds.push_back(
      CreateThumbnailsCommand(p.record_local_path, dir + "/thumbs", SpritePeriodSeconds(*duration), 160, 90));
  cmds.push_back(CreateSpritesCommand(dir + "/thumbs", dir + "/sheets", 160, 90));
  const double self0 = CpuSeconds(RUSAGE_SELF), children0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  for (const auto& c : cmds)
    if (CommandResult r = RunCommand(Context::Background(), c, {.collect_output = false}); r.err) {
      std::fprintf(stderr, "%s: %s\n", c.c_str(), r.err.message().c_str());
      return 1;
    }
  PrintRun(t0, self0, children0);
  return 0;
}

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  using namespace castrel;
  if (argc == 4 && std::string(argv[1]) == "--steps") return RunSteps(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--bare") return RunBare(argv[2], argv[3]);

  int short_s = 60, long_s = 600, reps = 3;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--short") short_s = std::atoi(argv[i + 1]);
    if (a == "--long") long_s = std::atoi(argv[i + 1]);
    if (a == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--keep") keep = argv[i + 1];
  }
  char tmpl[] = "/tmp/castrel-pictures-bench-XXXXXX";
  const std::string dir = keep.empty() ? mkdtemp(tmpl) : keep;
  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  for (int seconds : {short_s, long_s}) {
    if (seconds <= 0) continue;  // "--long 0": that source is skipped
    const std::string src = fmt::format("{}/source-{}.mp4", dir, seconds);
    if (!fs::exists(src)) {
      std::printf("making a %d s 1080p source...\n", seconds);
      std::fflush(stdout);
      if (RunCommand(Context::Background(),
                     fmt::format("ffmpeg -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
                                 "sine=frequency=440 -t {} -c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 4M "
                                 "-c:a aac {}",
                                 seconds, ShellQuote(src)))
              .err)
        return 1;
    }
    std::vector<double> steps, bare, rss, steps_cpu, bare_cpu, self_cpu;
    for (int r = 0; r < reps; ++r) {
      const std::string a = RunChild(self, {"--steps", fmt::format("{}/s{}-{}", dir, seconds, r), src});
      const std::string b = RunChild(self, {"--bare", fmt::format("{}/b{}-{}", dir, seconds, r), src});
      fs::remove_all(fmt::format("{}/s{}-{}", dir, seconds, r));
      fs::remove_all(fmt::format("{}/b{}-{}", dir, seconds, r));
      steps.push_back(Field(a, "s"));
      bare.push_back(Field(b, "s"));
      rss.push_back(Field(a, "rss_kib") / 1024);
      self_cpu.push_back(Field(a, "self_cpu"));
      steps_cpu.push_back(Field(a, "self_cpu") + Field(a, "tools_cpu"));
      bare_cpu.push_back(Field(b, "self_cpu") + Field(b, "tools_cpu"));
      std::printf("  %d s source, run %d: steps %.2f s (CPU %.2f s, castrel's own %.2f s), commands alone %.2f s "
                  "(CPU %.2f s), peak %.1f MB\n",
                  seconds, r + 1, steps.back(), steps_cpu.back(), self_cpu.back(), bare.back(), bare_cpu.back(),
                  rss.back());
      std::fflush(stdout);
    }
    std::printf("%d s 1080p source: previews+sprites %.2f s, their commands alone %.2f s (medians of %d); "
                "ratio %.3f (aim <= 1.05); castrel peak resident memory %.1f MB (max of runs; aim <= 96 MB)\n",
                seconds, Median(steps), Median(bare), reps, Median(steps) / Median(bare),
                *std::max_element(rss.begin(), rss.end()));
    std::printf("%d s 1080p source, CPU seconds (load-independent): steps %.2f s of which castrel's own %.2f s, "
                "commands alone %.2f s; ratio %.3f\n",
                seconds, Median(steps_cpu), Median(self_cpu), Median(bare_cpu), Median(steps_cpu) / Median(bare_cpu));
    std::fflush(stdout);
  }
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
