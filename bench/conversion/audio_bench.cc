// Audio-step benchmark: wall time of turning an audio file into the stored
// video.mp4 (download, picture, probe, picture check, encode, upload, source
// path update) against the bare audio-to-video command on the same files,
// and castrel's own peak memory (children excluded) while doing it.
//
//   audio_bench [--minutes 10] [--runs 3] [--keep DIR]
//
// Each run is a fresh child process of this program that does the step and
// then the bare command, side by side; medians over the runs are printed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "conversion/audio_source.h"
#include "bench_util.h"
#include "directory_store.h"
#include "media/ffmpeg.h"
#include "base/files.h"
#include "test_support/fake_peers.h"

namespace castrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Field;
using bench::Median;
using bench::RunChild;

using bench::DirectoryStore;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Linux reports ru_maxrss in KiB as a high-water mark for the whole process, so it never falls.
// RUSAGE_SELF leaves out child processes such as the encoder.
long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The step's plain log lines would mix with the figures on standard output.
class DiscardSink final : public LogSink {
 public:
  void Write(std::string_view) override {}
};

// Does one run inside the child process and reports it as a JSON line on standard output. The work
// directory is removed only on success, so after a failure its files remain for inspection.
int RunOne(const std::string& work, const std::string& audio) {
  Application app;
  app.working_directory = work + "/wd";
  app.records_s3_id = "records";
  app.save_attempts = 3;
  DirectoryStore store(work + "/store");
  const std::string key = "rec/bench/talk.mp3";
  // The source goes into the store under the same bucket and key that the task metadata names
  // below, before the clock starts, so the step finds it there and seeding it costs no measured
  // time.
  fs::create_directories(fs::path(store.PathOf("uploads", key)).parent_path());
  fs::copy_file(audio, store.PathOf("uploads", key), fs::copy_options::overwrite_existing);
  testing::FakeTaskService tasks;
  const AudioSourceDeps d{.app = &app, .repo = &store, .tasks = &tasks, .logger = NopLogger()};

  ConvertTaskMetadata m;
  m.record_id = Uuid::NewRandom();
  m.source = "upload";
  m.s3_data = {"uploads", key};
  CustomTask task;
  task.id = Uuid::NewRandom();
  task.metadata = ToJson(m);
  const std::string root = JoinPath({app.working_directory, "tasks", task.id.str()});

  // Must be in place before the step runs, because the parent searches this process's standard
  // output for its figures.
  SetPlainLogSink(std::make_shared<DiscardSink>());
  const auto t0 = Clock::now();
  auto stored = ProcessCustomAudioTask(d, Context::Background(), task, root);
  const auto t1 = Clock::now();
  if (!stored) {
    std::fprintf(stderr, "audio step failed: %s\n", stored.error().message().c_str());
    return 1;
  }
  // Taken before the bare part begins: the mark only rises, so a later reading could include
  // memory that the step did not use.
  const long rss = PeakRssKiB();

  // The same command on the same kind of paths, alone.
  const std::string dir = work + "/bare";
  fs::create_directories(dir);
  fs::copy_file(audio, dir + "/talk.mp3", fs::copy_options::overwrite_existing);
  if (Error e = WriteFile(dir + "/background.png", kAudioBackgroundPng)) return 1;
  // Probing happens outside the b0 to b1 interval, so the bare time covers the conversion command
  // alone.
  auto duration = GetDuration(Context::Background(), dir + "/talk.mp3");
  if (!duration) return 1;
  const std::string cmd = AudioToMP4CommandText(dir + "/talk.mp3", dir + "/background.png", "png", 0, *duration);
  const auto b0 = Clock::now();
  CommandResult run = RunCommand(Context::Background(), cmd, {.collect_output = false});
  const auto b1 = Clock::now();
  if (run.err) {
    std::fprintf(stderr, "bare command failed: %s\n", run.err.message().c_str());
    return 1;
  }
  // The keys must match the names main passes to Field, which yields 0 for a missing key.
  std::printf(R"({"task_s":%.3f,"bare_s":%.3f,"peak_rss_kib":%ld,"video_bytes":%lld})" "\n", Seconds(t1 - t0),
              Seconds(b1 - b0), rss, static_cast<long long>(fs::file_size(store.PathOf("records", *stored))));
  fs::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  using namespace castrel;
  // Child role: exactly two values follow --task, the run's work directory and the MP3 path.
  if (argc == 4 && std::string(argv[1]) == "--task") return RunOne(argv[2], argv[3]);
  int minutes = 10, runs = 3;
  std::string keep;
  // Options are read as flag and value pairs, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--minutes") minutes = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--keep") keep = argv[i + 1];
  }
  char tmpl[] = "/tmp/castrel-audio-bench-XXXXXX";
  const std::string dir = keep.empty() ? mkdtemp(tmpl) : keep;
  fs::create_directories(dir);
  // Resolves to the running binary itself, so the children start whatever argv[0] or the current
  // directory is.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string audio = dir + "/talk.mp3";
  std::printf("making a %d-minute MP3...\n", minutes);
  std::fflush(stdout);
  // The length is passed in seconds: 10 minutes becomes -t 600, about 9.6 MB at 128 kbit/s. With
  // -y, an MP3 left in a kept directory is overwritten.
  if (RunCommand(Context::Background(),
                 fmt::format("ffmpeg -y -v error -f lavfi -i sine=frequency=330:sample_rate=44100 -t {} -b:a 128k {}",
                             minutes * 60, ShellQuote(audio)))
          .err)
    return 1;

  std::vector<double> task, bare, ratio, rss;
  for (int i = 0; i < runs; ++i) {
    // Runs follow one another, so they do not compete for the cores, and each gets its own runN
    // directory.
    CommandResult r = RunCommand(Context::Background(), ShellQuote(self) + " --task " +
                                                            ShellQuote(dir + "/run" + std::to_string(i)) + " " +
                                                            ShellQuote(audio));
    if (r.err) {
      std::fprintf(stderr, "run %d: %s\n", i, r.err.message().c_str());
      return 1;
    }
    task.push_back(Field(r.output, "task_s"));
    bare.push_back(Field(r.output, "bare_s"));
    // Paired within a run, so the median ratio can differ from the ratio of medians: steps of 10,
    // 12 and 20 s over 10, 10 and 20 s give a median ratio of 1.0, but medians of 12 and 10 s.
    ratio.push_back(task.back() / bare.back());
    // From KiB to MiB: 51200 becomes 50.
    rss.push_back(Field(r.output, "peak_rss_kib") / 1024);
    std::printf("run %d: audio step %.2f s, bare command %.2f s, ratio %.3f, peak %.1f MB\n", i + 1, task.back(),
                bare.back(), ratio.back(), rss.back());
    std::fflush(stdout);
  }
  std::printf("\nsource: %.1f MB MP3 of %d minutes; %d runs\n", fs::file_size(audio) / 1e6, minutes, runs);
  std::printf("audio step median %.2f s; bare command median %.2f s; median ratio %.3f (aim <= 1.05)\n",
              Median(task), Median(bare), Median(ratio));
  std::printf("castrel peak resident memory (children excluded): median %.1f MB, max %.1f MB (aim <= 64 MB)\n",
              Median(rss), *std::max_element(rss.begin(), rss.end()));
  // With --keep the MP3 stays; each successful child has already removed its own run directory.
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
