// Sandbox benchmark: what running the media tools confined (bubblewrap
// sandbox and address-space bound) costs per command and per conversion.
// A conversion's commands (the probe, three preview grabs, the thumbnails,
// the sprite sheet, the 360p encode and the other three renditions' encode)
// run on a small clip, unconfined and confined in turn, `--runs` times; the
// medians are printed.
//
//   sandbox_bench [--runs 5] [--seconds 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "bench_util.h"
#include "media/ffmpeg.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The order matters: Commands encodes entry 0 alone and entries 1 to 3 together. The names also
// match the hls subdirectories that Main creates before the encodes run.
std::vector<Resolution> Profiles() {
  std::vector<Resolution> out;
  const struct {
    const char* name;
    int w, h;
    const char *rate, *buf;
  } p[] = {{"360p", 640, 360, "856k", "1200k"},
           {"480p", 854, 480, "1498k", "2100k"},
           {"720p", 1280, 720, "2996k", "4200k"},
           {"1080p", 1920, 1080, "5350k", "7500k"}};
  for (const auto& x : p) {
    Resolution r(x.name);
    r.width = x.w;
    r.height = x.h;
    r.max_rate = x.rate;
    r.bufsize = x.buf;
    out.push_back(r);
  }
  return out;
}

// The media commands of one conversion of `source`, writing below `dir`.
std::vector<std::string> Commands(const std::string& source, const std::string& dir, int seconds) {
  const auto profiles = Profiles();
  // The order here is the order of the rows printed by Main, whose names array has one label per
  // command. A command added, dropped or moved here needs the same change there.
  std::vector<std::string> c = {ProbeCommand(source)};
  // Each grab time is a fraction of the clip length in milliseconds: for a 10 s clip, 1000, 5000
  // and 7500.
  for (double at : {0.1, 0.5, 0.75})
    c.push_back(CreatePreviewCommand(source, dir + fmt::format("/preview-{}.jpg", at),
                                     std::chrono::milliseconds(static_cast<long long>(at * seconds * 1000))));
  fs::create_directories(dir + "/thumbs");
  c.push_back(CreateThumbnailsCommand(source, dir + "/thumbs", 1, 160, 90));
  // Reads the thumbnails written by the command before it, so the two cannot be swapped.
  c.push_back(CreateSpritesCommand(dir + "/thumbs", dir, 160, 90));
  c.push_back(ConvertToHlsCommand("", source, dir + "/hls", {profiles[0]}, 0));
  c.push_back(ConvertToHlsCommand("", source, dir + "/hls", {profiles[1], profiles[2], profiles[3]}, 0));
  return c;
}

// Seconds each command took, in order, or empty when one failed.
std::vector<double> RunAll(const std::vector<std::string>& commands) {
  // Stops at the first failure and drops the times already taken, so callers test for an empty
  // result. An empty command list would look like a failure too.
  std::vector<double> took;
  for (const auto& cmd : commands) {
    const auto begin = Clock::now();
    // The context is made inside the loop, so the ten minutes apply to each command and not to the
    // whole list.
    CommandResult r = RunCommand(Context::Background().WithTimeout(std::chrono::minutes(10)), cmd,
                                 {.collect_output = false});
    if (r.err) {
      std::fprintf(stderr, "%s: %s\n%s\n", cmd.c_str(), r.err.message().c_str(), r.error_tail.c_str());
      return {};
    }
    took.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  return took;
}

int Main(int argc, char** argv) {
  int runs = 5, seconds = 10;
  // Options are read in pairs; unknown names are skipped, and so is a last option without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  const std::string bwrap = FindProgramOnPath("bwrap");
  if (bwrap.empty() || CheckSandbox(bwrap)) {
    std::fprintf(stderr, "no working bubblewrap sandbox here\n");
    return 1;
  }
  testing::TempDir dir;
  const std::string task = dir.path() + "/task", source = task + "/source.mp4";
  fs::create_directories(task + "/hls");
  for (const char* r : {"360p", "480p", "720p", "1080p"}) fs::create_directories(task + "/hls/" + r);
  // Made before the first ConfineChildren call, and its time is discarded, so making the clip adds
  // nothing to the results.
  if (RunAll({fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration={0} -f lavfi -i "
                           "sine=duration={0} -c:v libx264 -preset ultrafast -c:a aac {1}",
                           seconds, ShellQuote(source))})
          .empty())
    return 1;
  // Built once, so both modes run identical command strings; only the ConfineChildren setting
  // differs between them.
  const auto commands = Commands(source, task, seconds);
  const ChildDirsScope scope({task});
  // [confined][command] → the runs' seconds.
  std::vector<std::vector<std::vector<double>>> took(2, std::vector<std::vector<double>>(commands.size()));
  // Despite the name it covers both modes: index 0 holds the unconfined totals, index 1 the
  // confined ones, with one sum per run.
  std::vector<std::vector<double>> bare_totals(2);
  for (int run = 0; run < runs; ++run) {
    for (int confined = 0; confined < 2; ++confined) {
      // The setting stays in force for later commands until the next call. The bound is 8192 << 20
      // bytes, which is 8 GiB.
      ConfineChildren(confined ? ChildConfinement{.address_space = 8192ull << 20, .sandbox = bwrap}
                               : ChildConfinement{});
      // Each run writes afresh, as a task does.
      for (const auto& e : fs::directory_iterator(task))
        if (e.path() != source) fs::remove_all(e.path());
      // The clean-up above also removed the directories made by Commands and at the start, and
      // Commands is not called again, so they are recreated for each pass.
      fs::create_directories(task + "/thumbs");
      for (const char* r : {"360p", "480p", "720p", "1080p"}) fs::create_directories(task + "/hls/" + r);
      const auto t = RunAll(commands);
      if (t.empty()) return 1;
      double total = 0;
      for (size_t i = 0; i < t.size(); ++i) {
        took[confined][i].push_back(t[i]);
        total += t[i];
      }
      bare_totals[confined].push_back(total);
    }
  }
  ConfineChildren({});
  // A command that does nothing: the sandbox's set-up alone.
  std::vector<double> empty[2];
  for (int confined = 0; confined < 2; ++confined) {
    // No address-space bound here, unlike the conversion runs, so the difference comes from the
    // sandbox alone.
    ConfineChildren(confined ? ChildConfinement{.sandbox = bwrap} : ChildConfinement{});
    for (int i = 0; i < 20; ++i) empty[confined].push_back(RunAll({"true"}).at(0));
  }
  ConfineChildren({});
  const char* names[] = {"probe", "preview 0.1", "preview 0.5", "preview 0.75", "thumbnails", "sprites",
                         "hls 360p", "hls 480p-1080p"};
  std::printf("%-16s %12s %12s %10s\n", "command", "plain s", "sandboxed s", "extra ms");
  for (size_t i = 0; i < commands.size(); ++i) {
    const double plain = bench::Median(took[0][i]), boxed = bench::Median(took[1][i]);
    std::printf("%-16s %12.3f %12.3f %10.1f\n", names[i], plain, boxed, (boxed - plain) * 1000);
  }
  // The median of whole-run sums, which need not equal the sum of the rows above. With one command
  // taking 1, 2, 3 s and another 5, 1, 3 s, the row medians add up to 5, but the run totals 6, 3,
  // 6 have median 6.
  const double plain = bench::Median(bare_totals[0]), boxed = bench::Median(bare_totals[1]);
  // The percentage is relative to the unconfined time: 20 s plain and 20.5 s sandboxed print 500.0
  // ms and 2.5%.
  std::printf("%-16s %12.3f %12.3f %10.1f  (%.1f%%)\n", "per conversion", plain, boxed, (boxed - plain) * 1000,
              (boxed - plain) / plain * 100);
  std::printf("%-16s %12.4f %12.4f %10.1f\n", "empty command", bench::Median(empty[0]), bench::Median(empty[1]),
              (bench::Median(empty[1]) - bench::Median(empty[0])) * 1000);
  return 0;
}

}  // namespace
}  // namespace castrel

int main(int argc, char** argv) { return castrel::Main(argc, argv); }
