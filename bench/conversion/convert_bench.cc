// Convert-task benchmark: prints the overhead of the pipeline over its bare
// media commands, castrel's own peak memory (children excluded) for a source
// and one ten times larger, and how early the 360p package is published.
//
//   convert_bench [--seconds 60] [--keep DIR]
//
// Each measured task runs in a fresh child process of this program, so the
// peak resident size it reports (getrusage RUSAGE_SELF) is that task's
// alone. Objects live in a directory-backed store that streams like the
// real one, so the figures are castrel's, not a test double's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One convert task of `source` in this process; with `bare`, then the same
// media commands alone in sequence. Prints one JSON line.
int RunOne(const std::string& work, const std::string& source, bool bare) {
  auto cfg = std::make_shared<Config>();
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
  fs::create_directories(fs::path(store->PathOf("uploads", key)).parent_path());
  fs::copy_file(source, store->PathOf("uploads", key), fs::copy_options::overwrite_existing);

  auto orvo = std::make_shared<testing::FakeOrvoAPI>();
  Record r;
  const Uuid record_id = Uuid::NewRandom(), file_id = Uuid::NewRandom();
  r.ID = record_id.str();
  orvo->AddRecord(r, RecordFile{file_id, record_id, R"({"s3_id":"uploads"})"});
  Clock::time_point published{};
  orvo->fault = [&](const std::string& method) {
    const auto docs = orvo->Documents();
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
  task.ID = Uuid::NewRandom();
  task.Metadata = ToJson(m);

  const auto t0 = Clock::now();
  const std::string root = JoinPath({cfg->application.working_directory, "tasks", task.ID.str()});
  Error err = convert->Process(Context::Background(), task, root);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  const auto t1 = Clock::now();
  if (err) {
    std::fprintf(stderr, "convert task failed: %s\n", err.message().c_str());
    return 1;
  }
  const long task_rss = PeakRssKiB();

  double bare_s = 0;
  if (bare) {
    // The same commands on the same paths, one after another.
    auto p = *ConvertTaskPaths(app.working_directory, key);
    fs::create_directories(fs::path(p.recordLocalPath).parent_path());
    fs::copy_file(source, p.recordLocalPath, fs::copy_options::overwrite_existing);
    const auto& rs = app.resolutions;
    auto duration = GetDuration(Context::Background(), p.recordLocalPath);
    if (!duration) return 1;
    const std::string pictures = app.working_directory + "/pictures";
    for (const char* d : {"/1", "/2", "/3", "/thumbs", "/sheets"}) fs::create_directories(pictures + d);
    std::vector<std::string> cmds = {ProbeCommand(p.recordLocalPath), ProbeCommand(p.recordLocalPath)};
    for (auto [n, f] : {std::pair{1, 0.1}, {2, 0.5}, {3, 0.75}})
      cmds.push_back(CreatePreviewCommand(p.recordLocalPath, fmt::format("{}/{}/original.jpg", pictures, n),
                                          std::chrono::nanoseconds(static_cast<long long>(duration->count() * f))));
    cmds.push_back(CreateThumbnailsCommand(p.recordLocalPath, pictures + "/thumbs", SpritePeriodSeconds(*duration),
                                           160, 90));
    cmds.push_back(CreateSpritesCommand(pictures + "/thumbs", pictures + "/sheets", 160, 90));
    for (const auto& c : {
        ConvertToHlsCommand("", p.recordLocalPath, p.generationLocalDirPath, {rs.resolution_360_p}, 0),
        ConvertToHlsCommand("", p.recordLocalPath, p.generationLocalDirPath,
                            {rs.resolution_480_p, rs.resolution_720_p, rs.resolution_1080_p}, 0)})
      cmds.push_back(c);
    for (const auto& r : {rs.resolution_360_p, rs.resolution_480_p, rs.resolution_720_p, rs.resolution_1080_p})
      fs::create_directories(p.generationLocalDirPath + "/" + r.Name());
    const auto b0 = Clock::now();
    for (const auto& c : cmds) {
      CommandResult run = RunCommand(Context::Background(), c, {.collect_output = false});
      if (run.err) {
        std::fprintf(stderr, "bare command failed: %s\n", run.err.message().c_str());
        return 1;
      }
    }
    bare_s = Seconds(Clock::now() - b0);
    fs::remove_all(app.working_directory);
  }
  std::printf(R"({"source_bytes":%lld,"task_s":%.3f,"bare_s":%.3f,"to_360p_s":%.3f,"peak_rss_kib":%ld})" "\n",
              static_cast<long long>(fs::file_size(source)), Seconds(t1 - t0), bare_s, Seconds(published - t0),
              task_rss);
  return 0;
}

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) {
  using namespace castrel;
  if (argc >= 4 && std::string(argv[1]) == "--task")
    return RunOne(argv[2], argv[3], argc >= 5 && std::string(argv[4]) == "--bare");

  int seconds = 60;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--keep") keep = argv[i + 1];
  }
  char tmpl[] = "/tmp/castrel-convert-bench-XXXXXX";
  const std::string dir = keep.empty() ? mkdtemp(tmpl) : keep;
  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // The same picture and sound; the second copy at ten times the bytes.
  const std::string src = dir + "/source.mp4", big = dir + "/source-large.mp4";
  const std::string gen = fmt::format(
      "ffmpeg -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440 -t {} "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac ",
      seconds);
  std::printf("making a %d s 1080p source with audio...\n", seconds);
  std::fflush(stdout);
  if (RunCommand(Context::Background(), gen + "-b:v 4M " + ShellQuote(src)).err) return 1;
  const auto small_size = fs::file_size(src);
  if (RunCommand(Context::Background(),
                 gen + fmt::format("-b:v {} -maxrate {} -bufsize {} ", small_size * 80 / seconds,
                                   small_size * 80 / seconds, small_size * 80 / seconds) +
                     ShellQuote(big))
          .err)
    return 1;

  std::printf("converting it, then running its commands alone...\n");
  std::fflush(stdout);
  const std::string a = RunChild(self, {"--task", dir + "/a", src, "--bare"});
  std::printf("converting the larger source...\n");
  std::fflush(stdout);
  const std::string b = RunChild(self, {"--task", dir + "/b", big});

  const double task = Field(a, "task_s"), bare = Field(a, "bare_s");
  std::printf("\nsource: %.1f MB; larger source: %.1f MB\n", Field(a, "source_bytes") / 1e6,
              Field(b, "source_bytes") / 1e6);
  std::printf("convert task wall time: %.2f s; its media commands alone: %.2f s\n", task, bare);
  std::printf("overhead ratio: %.3f (aim <= 1.10)\n", task / bare);
  std::printf("castrel peak resident memory (children excluded): %.1f MB; larger source: %.1f MB (aim <= 64 MB)\n",
              Field(a, "peak_rss_kib") / 1024, Field(b, "peak_rss_kib") / 1024);
  std::printf("360p published after %.2f s = %.2f of the task (larger source: %.2f)\n", Field(a, "to_360p_s"),
              Field(a, "to_360p_s") / task, Field(b, "to_360p_s") / Field(b, "task_s"));
  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
