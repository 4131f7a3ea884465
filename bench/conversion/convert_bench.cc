// Convert-task benchmark: prints the overhead of the pipeline over its bare
// media commands, castrel's own peak memory (children excluded) for a source
// and one ten times larger, and how early the 360p package is published;
// then the sizing figures of one task: CPU-seconds per source-minute of each
// rendition run (the 360p run, then 480p, 720p and 1080p in one run) and of
// the pictures, of the whole task, its peak memory with its media commands,
// and the peak size of its working directory.
//
//   convert_bench [--seconds 60] [--keep DIR] [--no-large]
//
// Each measured task runs in a fresh child process of this program, so the
// peak resident size it reports (getrusage RUSAGE_SELF) is that task's
// alone. Objects live in a directory-backed store that streams like the
// real one, so the figures are castrel's, not a test double's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "media/ffmpeg.h"
#include "media/paths.h"
#include "base/process.h"
#include "conversion/profiles.h"
#include "base/path.h"
#include "conversion/conversion.h"
#include "support/fake_orvo_api.h"
#include "support/fake_peers.h"
#include "conversion/pictures.h"
#include "conversion/sprites.h"
#include "bench_util.h"
#include "directory_store.h"

namespace castrel {
namespace {

using bench::DirectoryStore;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Field;
using bench::Median;
using bench::RunChild;

// Measures a whole convert task inside a child process and turns its figures into ratios and
// per-minute costs. main encodes a source and, unless told not to, a heavier one, then starts
// itself with --task for each. RunOne there builds the processor over a directory store and fakes,
// runs one task while PeakSize watches its directory, and with --bare runs the media commands
// again one by one. It reports through a single JSON line that main reads by field name. The
// readings of CPU and memory are cumulative for the process, so the order in which RunOne takes
// them matters.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// With RUSAGE_CHILDREN the result is the peak of the largest single child already waited for, not
// a sum over children. In both modes it is a high-water mark that cannot be reset between phases.
long PeakRssKiB(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss;
}

// CPU-seconds (user and system) used so far by this process or by its
// waited-for children.
double CpuSeconds(int who) {
  // A child's time appears under RUSAGE_CHILDREN once it has been waited for, so a command still
  // running adds nothing yet.
  rusage ru{};
  getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}
// The own share covers all threads of the process, so a difference of two readings also holds the
// work of the PeakSize sampler.
double AllCpuSeconds() { return CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN); }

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

// The largest size `dir` reaches while it lives, sampled every 50 ms.
class PeakSize {
 public:
  // Sampling starts with construction, on a thread of its own. A peak that comes and goes between
  // two samples is missed, so the result is a lower bound that is close when files live much
  // longer than 50 ms.
  explicit PeakSize(std::string dir)
      : dir_(std::move(dir)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), TreeBytes(dir_));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  // Waits for the sampler to finish before reading, so no later sample can change the answer. Call
  // it once: a second join on the same thread would throw. Without a call, the jthread destructor
  // stops and joins by itself.
  long long Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_.load();
  }

 private:
  std::string dir_;
  std::atomic<long long> peak_{0};
  // Declared last, so dir_ and peak_ exist before the thread starts using them, and the thread is
  // joined before they are destroyed.
  std::jthread thread_;
};

// One convert task of `source` in this process; with `bare`, then the same
// media commands alone in sequence. Prints one JSON line.
int RunOne(const std::string& work, const std::string& source, bool bare) {
  auto cfg = std::make_shared<Config>();
  // A reference into the shared config, so the settings made through it below are the ones the
  // processor receives with cfg.
  Application& app = cfg->application;
  app.working_directory = work + "/wd";
  app.records_s3_id = "records";
  app.save_attempts = 3;
  app.allow_parallel_upload = true;
  app.blur_hash_x_component = 9;
  app.blur_hash_y_component = 9;
  StartImageLibrary(ImageLimitsFor(app, std::thread::hardware_concurrency()));
  app.resolutions.resolution_360_p = testing::MakeProfile("360p", 640, 360, 800000, "856k", "1200k");
  app.resolutions.resolution_480_p = testing::MakeProfile("480p", 854, 480, 1400000, "1498k", "2100k");
  app.resolutions.resolution_720_p = testing::MakeProfile("720p", 1280, 720, 2800000, "2996k", "4200k");
  app.resolutions.resolution_1080_p = testing::MakeProfile("1080p", 1920, 1080, 5000000, "5350k", "7500k");

  auto store = std::make_shared<DirectoryStore>(work + "/store");
  const std::string key = "rec/bench/video.mp4";
  // copy_file does not create missing directories, so the object's parent has to exist first.
  fs::create_directories(fs::path(store->PathOf("uploads", key)).parent_path());
  fs::copy_file(source, store->PathOf("uploads", key), fs::copy_options::overwrite_existing);

  auto orvo = std::make_shared<testing::FakeOrvoAPI>();
  Record r;
  const Uuid record_id = Uuid::NewRandom(), file_id = Uuid::NewRandom();
  r.id = record_id.str();
  // The record and its file carry the same ids as the task metadata below, and the same "uploads"
  // bucket, so the task can be matched to them.
  orvo->AddRecord(r, RecordFile{file_id, record_id, R"({"s3_id":"uploads"})"});
  Clock::time_point published{};
  // The fake's fault hook serves here as a probe: it notes a time and returns an empty Error, so
  // no call is made to fail. It captures locals by reference and must not be called after RunOne
  // returns.
  orvo->fault = [&](const std::string& method) {
    const auto docs = orvo->Documents();
    // The zero time point means "not seen yet", so the first matching update sets the time and
    // later ones, which may still begin with a finished 360 entry, leave it alone.
    if (method == "UpdateRecordFileData" && published == Clock::time_point{} &&
        docs.back().starts_with(R"({"360":{"status":"done")"))
      published = Clock::now();
    return Error();
  };
  auto convert = NewConvertTaskProcessor({.cfg = cfg,
                                          .repo = store,
                                          .orvo = orvo,
                                          .tasks = std::make_shared<testing::FakeTaskService>(),
                                          .capi = std::make_shared<testing::FakeApiClients>(),
                                          .policies = std::make_shared<testing::FakeCgfsTool>(),
                                          .logger = NopLogger()});

  ConvertTaskMetadata m;
  m.record_id = record_id;
  m.record_file_id = file_id;
  m.source = "upload";
  m.s3_data = {"uploads", key};
  CustomTask task;
  task.id = Uuid::NewRandom();
  task.metadata = ToJson(m);

  // The readings are taken after the source copy and the processor set-up, so neither counts
  // towards the task.
  const auto t0 = Clock::now();
  const double cpu0 = AllCpuSeconds();
  const std::string root = JoinPath({cfg->application.working_directory, "tasks", task.id.str()});
  fs::create_directories(root);
  PeakSize disk(root);
  Error err = convert->Process(Context::Background(), task, root);
  // The sampler is stopped before the directory is removed and before the CPU reading, which keeps
  // the bare commands below free of its load.
  const long long disk_peak = disk.Stop();
  const double task_cpu = AllCpuSeconds() - cpu0;
  // Taken before the bare commands run, since their children would raise the same high-water mark.
  const long child_rss = PeakRssKiB(RUSAGE_CHILDREN);
  std::error_code ec;
  // Removing the directory falls before t1, so the clean-up is part of the task's wall time but
  // not of its CPU figure.
  std::filesystem::remove_all(root, ec);
  const auto t1 = Clock::now();
  if (err) {
    std::fprintf(stderr, "convert task failed: %s\n", err.message().c_str());
    return 1;
  }
  // Also read ahead of the bare part, so it describes the task and not the probing and copying
  // that follow.
  const long task_rss = PeakRssKiB();

  // Without --bare these stay 0 and are printed as 0.
  double bare_s = 0, cpu_360 = 0, cpu_rest = 0, cpu_pictures = 0;
  if (bare) {
    // The same commands on the same paths, one after another.
    auto p = *ConvertTaskPaths(app.working_directory, key);
    fs::create_directories(fs::path(p.record_local_path).parent_path());
    fs::copy_file(source, p.record_local_path, fs::copy_options::overwrite_existing);
    const auto& rs = app.resolutions;
    auto duration = GetDuration(Context::Background(), p.record_local_path);
    if (!duration) return 1;
    const std::string pictures = app.working_directory + "/pictures";
    for (const char* d : {"/1", "/2", "/3", "/thumbs", "/sheets"}) fs::create_directories(pictures + d);
    // The order of this list carries meaning: the accounting loop below tells the commands apart
    // by position, so the two rendition runs must stay at the end.
    std::vector<std::string> cmds = {ProbeCommand(p.record_local_path), ProbeCommand(p.record_local_path)};
    // The grab times are fractions of the probed duration in nanoseconds: a 60 s source gives
    // frames at 6, 30 and 45 s.
    for (auto [n, f] : {std::pair{1, 0.1}, {2, 0.5}, {3, 0.75}})
      cmds.push_back(CreatePreviewCommand(p.record_local_path, fmt::format("{}/{}/original.jpg", pictures, n),
                                          std::chrono::nanoseconds(static_cast<long long>(duration->count() * f))));
    cmds.push_back(
        CreateThumbnailsCommand(p.record_local_path, pictures + "/thumbs", SpritePeriodSeconds(*duration), 160, 90));
    // Has to follow the thumbnail run, because it builds its sheets from the files that run leaves
    // in /thumbs.
    cmds.push_back(CreateSpritesCommand(pictures + "/thumbs", pictures + "/sheets", 160, 90));
    for (const auto& c :
         {ConvertToHlsCommand("", p.record_local_path, p.generation_local_dir_path, {rs.resolution_360_p}, 0),
          ConvertToHlsCommand("", p.record_local_path, p.generation_local_dir_path,
                              {rs.resolution_480_p, rs.resolution_720_p, rs.resolution_1080_p}, 0)})
      cmds.push_back(c);
    // The output directories are made before the clock starts, so bare_s holds little besides the
    // commands.
    for (const auto& r : {rs.resolution_360_p, rs.resolution_480_p, rs.resolution_720_p, rs.resolution_1080_p})
      fs::create_directories(p.generation_local_dir_path + "/" + r.Name());
    const auto b0 = Clock::now();
    for (size_t i = 0; i < cmds.size(); ++i) {
      // The commands run one at a time and each is waited for, so the growth of the children's
      // total is the cost of this one. With the nine commands above, index 7 is charged to the
      // 360p run, index 8 to the other renditions, and 0 to 6, the two probes included, to the
      // pictures.
      const double c0 = CpuSeconds(RUSAGE_CHILDREN);
      CommandResult run = RunCommand(Context::Background(), cmds[i], {.collect_output = false});
      if (run.err) {
        std::fprintf(stderr, "bare command failed: %s\n", run.err.message().c_str());
        return 1;
      }
      // The last two commands are the rendition runs; the rest make pictures.
      const double used = CpuSeconds(RUSAGE_CHILDREN) - c0;
      (i + 2 == cmds.size() ? cpu_360 : i + 1 == cmds.size() ? cpu_rest : cpu_pictures) += used;
    }
    bare_s = Seconds(Clock::now() - b0);
    fs::remove_all(app.working_directory);
  }
  // Field searches for the quoted name directly followed by a colon and reads the number right
  // after it, so the names must match those in main and no space may precede a colon.
  std::printf(R"({"source_bytes":%lld,"task_s":%.3f,"bare_s":%.3f,"to_360p_s":%.3f,"peak_rss_kib":%ld,)"
              R"("child_peak_rss_kib":%ld,"task_cpu_s":%.3f,"disk_peak_bytes":%lld,"cpu_360_s":%.3f,)"
              R"("cpu_rest_s":%.3f,"cpu_pictures_s":%.3f})" "\n",
              static_cast<long long>(fs::file_size(source)), Seconds(t1 - t0), bare_s, Seconds(published - t0),
              task_rss, child_rss, task_cpu, disk_peak, cpu_360, cpu_rest, cpu_pictures);
  return 0;
}

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  using namespace castrel;
  // The child mode comes first, before option parsing, so "--task" and its paths are never taken
  // for benchmark options.
  if (argc >= 4 && std::string(argv[1]) == "--task")
    return RunOne(argv[2], argv[3], argc >= 5 && std::string(argv[4]) == "--bare");

  int seconds = 60;
  std::string keep;
  bool large = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-large") large = false;
    // The value is consumed by stepping i here, so the loop does not look at it as an option. A
    // flag at the very end without a value is ignored and the default stays.
    if (i + 1 < argc && a == "--seconds") seconds = std::atoi(argv[++i]);
    if (i + 1 < argc && a == "--keep") keep = argv[++i];
  }
  char tmpl[] = "/tmp/castrel-convert-bench-XXXXXX";
  const std::string dir = keep.empty() ? mkdtemp(tmpl) : keep;
  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // The same picture and sound; the second copy at ten times the bytes.
  const std::string src = dir + "/source.mp4", big = dir + "/source-large.mp4";
  // Both sources share this text up to the bit rate, so they have the same picture, sound and
  // length and differ in bytes.
  const std::string gen = fmt::format(
      "ffmpeg -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440 -t {} "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac ",
      seconds);
  std::printf("making a %d s 1080p source with audio...\n", seconds);
  std::fflush(stdout);
  if (RunCommand(Context::Background(), gen + "-b:v 4M " + ShellQuote(src)).err) return 1;
  const auto small_size = fs::file_size(src);
  // The rate is the small file's size times 8 bits times 10, over its length. A 30,000,000-byte
  // file of 60 s gives 40,000,000 bit/s, which is about 300 MB over the same 60 s. The buffer is
  // set to one second at that rate.
  if (large && RunCommand(Context::Background(),
                 gen + fmt::format("-b:v {} -maxrate {} -bufsize {} ", small_size * 80 / seconds,
                                   small_size * 80 / seconds, small_size * 80 / seconds) +
                     ShellQuote(big))
          .err)
    return 1;

  std::printf("converting it, then running its commands alone...\n");
  std::fflush(stdout);
  // RunChild ends the whole program if the child fails, so the figures below come from finished
  // tasks.
  const std::string a = RunChild(self, {"--task", dir + "/a", src, "--bare"});
  std::string b;
  if (large) {
    std::printf("converting the larger source...\n");
    std::fflush(stdout);
    // Run without --bare, since the larger source is used for memory, size and publishing time and
    // not for the overhead ratio.
    b = RunChild(self, {"--task", dir + "/b", big});
  }

  const double task = Field(a, "task_s"), bare = Field(a, "bare_s");
  // With --no-large, b is empty and Field answers 0, so the larger source is shown as 0.0 MB here
  // and in the memory line.
  std::printf("\nsource: %.1f MB; larger source: %.1f MB\n", Field(a, "source_bytes") / 1e6,
              Field(b, "source_bytes") / 1e6);
  std::printf("convert task wall time: %.2f s; its media commands alone: %.2f s\n", task, bare);
  std::printf("overhead ratio: %.3f (aim <= 1.10)\n", task / bare);
  std::printf("castrel peak resident memory (children excluded): %.1f MB; larger source: %.1f MB (aim <= 64 MB)\n",
              Field(a, "peak_rss_kib") / 1024, Field(b, "peak_rss_kib") / 1024);
  // Both times count from the same start, so the quotient is the share of the task that passed
  // before 360p was out. The check on large avoids dividing 0 by 0 when there is no second run.
  std::printf("360p published after %.2f s = %.2f of the task (larger source: %.2f)\n", Field(a, "to_360p_s"),
              Field(a, "to_360p_s") / task, large ? Field(b, "to_360p_s") / Field(b, "task_s") : 0.0);

  // Sizing: per source-minute of this 1080p source.
  const double minutes = seconds / 60.0;
  std::printf("\nsizing, per source-minute of a 1080p30 source (CPU-seconds are user + system):\n");
  std::printf("  360p run: %.1f CPU-s; 480p+720p+1080p run: %.1f CPU-s; previews and sprites: %.1f CPU-s\n",
              Field(a, "cpu_360_s") / minutes, Field(a, "cpu_rest_s") / minutes, Field(a, "cpu_pictures_s") / minutes);
  std::printf("  whole convert task (castrel and its commands): %.1f CPU-s\n", Field(a, "task_cpu_s") / minutes);
  // The sum adds castrel's peak to that of its largest single command. The two need not fall at
  // the same moment, and commands running side by side are not added up.
  std::printf("  peak memory: castrel %.1f MB + largest media command %.1f MB = %.1f MB\n",
              Field(a, "peak_rss_kib") / 1024, Field(a, "child_peak_rss_kib") / 1024,
              (Field(a, "peak_rss_kib") + Field(a, "child_peak_rss_kib")) / 1024);
  std::printf("  peak size of the task's working directory: %.1f MB (source %.1f MB)\n",
              Field(a, "disk_peak_bytes") / 1e6, Field(a, "source_bytes") / 1e6);
  // A directory named with --keep is left in place with both sources and the stores of the runs.
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
