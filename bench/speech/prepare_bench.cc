// prepare_bench [minutes] [rounds]: a recording of the given length (60 by
// default) is prepared for speech-to-text by castrel's processor (objects in
// a directory-backed store that streams like the real one, peers in process)
// and, alternating in the same run, by the bare audio-extraction command
// followed by `zip` of the same files. Prints median wall times, their ratio,
// and this process's resident memory before and at its peak (ffmpeg and zip
// are children and not counted).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "bench_util.h"
#include "directory_store.h"
#include "media/ffmpeg.h"
#include "speech/preparation.h"
#include "test_support/fake_orvo_api.h"
#include "test_support/fake_peers.h"
#include "test_support/subprocess.h"

using namespace castrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The recording is made once, outside the timings. Each round then times the processor and the
// bare commands on that same source, one after the other, so a slow spell of the machine tends to
// touch both sides. A failed preparation or bare command ends the run with exit code 1 before any
// figure is printed.
int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  testing::TempDir dir;
  const std::string root = dir.path() + "/store", key = "rec/bench/video.mp4";
  // The recording is written straight into the store's directory for "uploads", so the task
  // metadata below, which names "uploads" and the same key, finds it without an upload step.
  const std::string source = root + "/uploads/" + key;
  fs::create_directories(DirPath(source));
  std::fprintf(stderr, "making a %d-minute recording...\n", minutes);
  CommandResult made = RunCommand(
      Context::Background(),
      fmt::format("ffmpeg -y -v error -f lavfi -i testsrc2=size=160x90:rate=5 -f lavfi -i sine=frequency=300 -t {} "
                  "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 64k {}",
                  minutes * 60, ShellQuote(source)));
  if (made.err) return std::fprintf(stderr, "ffmpeg: %s\n", made.err.message().c_str()), 1;

  auto cfg = std::make_shared<Config>();
  // The bare run passes the same 2 to ExtractAudio; change both together, or the two sides are no
  // longer comparable.
  cfg->application.max_threads_count = 2;
  auto store = std::make_shared<bench::DirectoryStore>(root);
  auto orvo = std::make_shared<testing::FakeOrvoAPI>();
  auto tasks = std::make_shared<testing::FakeTaskService>();
  auto capi = std::make_shared<testing::FakeApiClients>();
  SpeechDeps deps{
      .ports = {.cfg = cfg, .repo = store, .orvo = orvo, .tasks = tasks, .capi = capi, .logger = NopLogger()}};
  auto processor = NewSpeechPreparationProcessor(deps);

  Record record;
  const Uuid record_id = Uuid::NewRandom();
  record.id = record_id.str();
  RecordFile file;
  file.id = Uuid::NewRandom();
  file.record_id = record_id;
  orvo->AddRecord(record, file);
  // The record and file ids must be the ones given to AddRecord above, since the task refers to
  // the recording only through them and the store path.
  ConvertAudioToSpeechToTextTaskMetadata meta{record_id, file.id, Uuid(), "upload", {"uploads", key}};
  CustomTask task;
  task.id = Uuid::NewRandom();
  task.metadata = ToJson(meta);

  const long rss_before = bench::RssKb("VmRSS:");
  std::vector<double> ours, bare;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    if (Error e = processor->Process(Context::Background(), task, dir.path() + "/task"))
      return std::fprintf(stderr, "preparation: %s\n", e.message().c_str()), 1;
    ours.push_back(std::chrono::duration<double>(Clock::now() - t).count());

    const std::string out = dir.path() + "/bare";
    // Clearing the directory stays outside the timing. It is needed because zip adds to an archive
    // that already exists, so a later round would otherwise do different work from the first.
    fs::remove_all(out);
    fs::create_directories(out);
    t = Clock::now();
    CommandResult extract = RunCommand(Context::Background(), ExtractAudio(source, out, 2), {.collect_output = false});
    (void)WriteFile(out + "/metadata.json", "{}");
    // The cd makes the archive hold bare file names instead of the temporary directory's path.
    CommandResult zip = RunCommand(Context::Background(), "cd " + ShellQuote(out) + " && zip -q archive.zip asr.wav metadata.json",
                                   {.collect_output = false});
    bare.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    if (extract.err || zip.err) return std::fprintf(stderr, "bare commands failed\n"), 1;
  }
  // VmHWM is the highest resident size since the process started, so one reading after the last
  // round covers all of them.
  const long rss_peak = bench::RssKb("VmHWM:");
  // The size is read from the processor's own output in the store, under the file's id; file_size
  // throws if no round has put a WAV there.
  const auto wav = fs::file_size(root + "/speech-to-text/" + file.id.str() + "/asr.wav");
  std::printf("speech preparation bench: %d-minute recording (WAV %.1f MB), median of %d rounds\n", minutes,
              static_cast<double>(wav) / 1e6, rounds);
  // A ratio above 1 means castrel took longer: medians of 12 s and 10 s print 1.20.
  std::printf("castrel preparation %.2f s  ffmpeg + zip %.2f s  ratio %.2f (castrel also stores the package)\n",
              bench::Median(ours), bench::Median(bare), bench::Median(ours) / bench::Median(bare));
  std::printf("resident memory of this process: %.1f MB before, %.1f MB at peak\n", rss_before / 1024.0,
              rss_peak / 1024.0);
  return 0;
}
