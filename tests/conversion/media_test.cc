// The media tools for real: the shell runner, the duration probe, the master
// playlist file and the fast-start rewrite, on clips made by ffmpeg.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>
#include <vector>

#include "media/ffmpeg.h"
#include "conversion/media_fixtures.h"
#include "base/process.h"
#include "ops/metrics/encodes.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using testing::ClipSpec;
using testing::MakeClip;
using testing::TempDir;

// Whether the process ends (or is a zombie) within about three seconds.
bool EndsSoon(pid_t pid) {
  return testing::WaitUntil(
      [pid] {
        return ::kill(pid, 0) != 0 ||
               testing::ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
      },
      3s, 20ms);
}

// The pid a command wrote to `file` (a whole line), or -1 when none came
// within ten seconds.
pid_t PidWrittenTo(const std::string& file) {
  const auto line = testing::WaitFor(
      [&]() -> std::optional<std::string> {
        std::string text = testing::ReadFile(file);
        if (text.empty() || text.back() != '\n') return std::nullopt;
        return text;
      },
      10s, 20ms);
  return line ? std::stoi(*line) : -1;
}

TEST(RunCommand, ExitStatusOutputAndNoInput) {
  const Context ctx = Context::Background();
  CommandResult ok = RunCommand(ctx, "echo out; echo err >&2");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "out\n");  // standard error is not collected
  EXPECT_EQ(RunCommand(ctx, "exit 3").err.message(), "exit status 3");
  EXPECT_EQ(RunCommand(ctx, "no-such-tool-castrel").err.message(), "exit status 127");
  // No standard input: a reader sees its end at once instead of hanging.
  CommandResult cat = RunCommand(ctx.WithTimeout(10s), "cat; echo done");
  EXPECT_FALSE(cat.err);
  EXPECT_EQ(cat.output, "done\n");
  CommandResult quiet = RunCommand(ctx, "echo hidden", {.collect_output = false});
  EXPECT_FALSE(quiet.err);
  EXPECT_EQ(quiet.output, "");
}

TEST(RunCommand, KeepsTheLastLinesOfStandardError) {
  // A chatty tool: 200 KB of noise, progress lines ended by "\r", then its
  // final message.
  CommandResult r = RunCommand(Context::Background(),
                               "head -c 200000 /dev/zero | tr '\\0' 'n' >&2; "
                               "for i in 1 2 3 4 5 6 7 8 9; do printf 'frame=%s\\r' $i >&2; done; "
                               "echo 'src.mp4: Invalid data found when processing input' >&2; exit 1",
                               {.collect_output = false});
  EXPECT_EQ(r.err.message(), "exit status 1");
  EXPECT_EQ(r.error_tail,
            "frame=3\nframe=4\nframe=5\nframe=6\nframe=7\nframe=8\nframe=9\n"
            "src.mp4: Invalid data found when processing input");

  // A process left behind that holds standard error open does not hold the
  // run once the command itself has ended.
  const auto t0 = std::chrono::steady_clock::now();
  CommandResult left = RunCommand(Context::Background(), "sleep 3 & echo bye >&2; exit 2");
  EXPECT_EQ(left.err.message(), "exit status 2");
  EXPECT_EQ(left.error_tail, "bye");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(RunCommand, OutputBeyondTheBoundIsDropped) {
  CommandResult r = RunCommand(Context::Background(), "head -c 300000 /dev/zero", {.max_output = 1000});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST(RunCommand, DeadlineKillsTheChildAndItsGroup) {
  for (bool collect : {true, false}) {
    TempDir dir;
    const std::string pidfile = dir.path() + "/pid";
    const auto start = std::chrono::steady_clock::now();
    // The shell starts a grandchild, so only a group kill ends both.
    CommandResult r = RunCommand(Context::Background().WithTimeout(300ms),
                                 "sleep 30 & echo $! > " + ShellQuote(pidfile) + "; wait",
                                 {.collect_output = collect});
    EXPECT_EQ(r.err.message(), "signal: killed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const pid_t grandchild = std::stoi(testing::ReadFile(pidfile));
    EXPECT_TRUE(EndsSoon(grandchild)) << "sleep " << grandchild << " outlived its run";
  }
}

// A child that closes its output and goes on is still held to the deadline.
TEST(RunCommand, DeadlineHoldsAfterTheChildClosesItsOutput) {
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = RunCommand(Context::Background().WithTimeout(300ms), "echo early; exec >/dev/null; sleep 30");
  EXPECT_EQ(r.err.message(), "signal: killed");
  EXPECT_EQ(r.output, "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The worker blocks the termination signals for its own sigwait and may
// ignore others; a command must start with neither, so a plain kill ends it.
TEST(RunCommand, ChildStartsWithDefaultSignalsWhateverTheWorkerBlocks) {
  struct Case {
    int sig;
    bool ignore;  // ignored in the worker rather than blocked
    const char* name;
    const char* want;
  } cases[] = {{SIGTERM, false, "TERM", "signal: terminated"}, {SIGINT, true, "INT", "signal: interrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t set, old_mask;
    sigemptyset(&set);
    sigaddset(&set, c.sig);
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    if (c.ignore)
      ::sigaction(c.sig, &ignore, &old_action);
    else
      ::pthread_sigmask(SIG_BLOCK, &set, &old_mask);
    CommandResult r = RunCommand(Context::Background().WithTimeout(20s),
                                 std::string("kill -") + c.name + " $$; sleep 5; echo survived");
    if (c.ignore)
      ::sigaction(c.sig, &old_action, nullptr);
    else
      ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_EQ(r.output, "");
  }
}

// Shutdown ends every running command's whole group: one that ends on
// SIGTERM at once, one whose processes ignore it and need the SIGKILL after
// the grace; then no command starts any more. The shutdown is for good, so
// this case relies on running in a process of its own, as ctest runs each.
TEST(RunCommand, ShutdownEndsEveryRunningCommandAndStartsNoMore) {
  TempDir dir;
  const std::string polite = dir.path() + "/polite", stubborn = dir.path() + "/stubborn";
  CommandResult a, b;
  std::thread ta([&] {
    a = RunCommand(Context::Background().WithTimeout(60s), "sleep 30 & echo $! > " + ShellQuote(polite) + "; wait");
  });
  std::thread tb([&] {
    b = RunCommand(Context::Background().WithTimeout(60s),
                   "trap '' TERM; sleep 30 & echo $! > " + ShellQuote(stubborn) + "; wait");
  });
  const pid_t p1 = PidWrittenTo(polite), p2 = PidWrittenTo(stubborn);
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);

  const auto start = std::chrono::steady_clock::now();
  TerminateRunningCommands(300ms);
  ta.join();
  tb.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Whatever the status (the first ends on SIGTERM, the second needs the
  // SIGKILL): a command cut short by the shutdown never reads as done.
  EXPECT_EQ(a.err.message(), "worker stopped");
  EXPECT_EQ(b.err.message(), "worker stopped");
  for (pid_t p : {p1, p2}) EXPECT_TRUE(EndsSoon(p)) << "sleep " << p << " outlived the shutdown";
  EXPECT_EQ(RunCommand(Context::Background(), "true").err.message(), "worker stopped");
}

// Progress lines on descriptor 3 keep a run alive only while they move; a
// run whose report stands still, or never starts, is killed with its group.
TEST(RunCommand, StalledProgressEndsTheRun) {
  struct Case {
    const char* name;
    std::string command;
    const char* want;  // "" for success
  } cases[] = {
      {"moving", "for i in 1 2 3 4 5 6 7 8; do echo n=$i >&3; sleep 0.1; done; echo done", ""},
      {"standing still", "for i in 1 2 3 4 5 6 7 8; do echo n=1 >&3; sleep 0.1; done; sleep 30",
       "stalled: no progress for 400ms"},
      {"silent", "sleep 30 & wait", "stalled: no progress for 400ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    long long best = 0;
    const auto start = std::chrono::steady_clock::now();
    CommandResult r = RunCommand(Context::Background().WithTimeout(60s), c.command,
                                 {.on_progress =
                                      [&](std::string_view line) {
                                        lines.emplace_back(line);
                                        const long long n = std::stoll(std::string(line.substr(2)));
                                        if (n <= best) return false;
                                        best = n;
                                        return true;
                                      },
                                  .stall_timeout = 400ms});
    EXPECT_EQ(r.err ? r.err.message() : "", c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (std::string_view(c.want).empty()) {
      EXPECT_EQ(r.output, "done\n");
      EXPECT_EQ(lines.size(), 8u);
      EXPECT_EQ(lines.back(), "n=8");
    }
  }
}

// The worker killed outright (SIGKILL: no clean-up of its own) still takes
// the tools its commands started with it, not only their shells.
TEST(RunCommand, NoToolOutlivesAWorkerKilledOutright) {
  TempDir dir;
  const std::string pidfile = dir.path() + "/pid";
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    RunCommand(Context::Background().WithTimeout(60s), "sleep 30 & echo $! > " + ShellQuote(pidfile) + "; wait");
    ::_exit(0);
  }
  const pid_t tool = PidWrittenTo(pidfile);
  ASSERT_GT(tool, 0);
  ::kill(worker, SIGKILL);
  ::waitpid(worker, nullptr, 0);
  const bool gone = EndsSoon(tool);
  EXPECT_TRUE(gone) << "sleep " << tool << " outlived the worker";
  if (!gone) ::kill(tool, SIGKILL);
}

// A real encoder that hangs on its input (a pipe nobody writes) reports no
// progress and is killed after the stall limit, its whole group with it.
TEST(RunEncoder, AHangingEncoderIsKilledAfterTheStallLimit) {
  TempDir dir;
  const std::string fifo = dir.path() + "/input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int hold = ::open(fifo.c_str(), O_RDWR);  // a writer that never writes
  ASSERT_GE(hold, 0);
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = RunEncoder(Context::Background().WithTimeout(60s),
                               "ffmpeg -y -f s16le -ar 8000 -ac 1 -i " + ShellQuote(fifo) + " " +
                                   ShellQuote(dir.path() + "/out.wav"),
                               {.stall_timeout = 1s, .task_id = "t", .step = "hang"});
  ::close(hold);
  EXPECT_EQ(r.err.message(), "stalled: no progress for 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// While an encode runs, /metrics shows how far it is and the source's
// length under its task and step; the series leaves with the run.
TEST(RunEncoder, ProgressIsShownWhileTheEncodeRuns) {
  TempDir dir;
  auto collector = RunningEncodesCollector();
  auto sample = [&](const std::string& family) -> std::optional<double> {
    for (const auto& f : collector->Collect())
      if (f.name == family)
        for (const auto& s : f.samples)
          if (s.labels == decltype(s.labels){{"task_id", "task-1"}, {"step", "test"}}) return s.value;
    return std::nullopt;
  };
  CommandResult r;
  std::atomic<bool> done = false;
  // -re reads the input at its own pace, so the three seconds take three.
  std::thread run([&] {
    r = RunEncoder(Context::Background().WithTimeout(60s),
                   "ffmpeg -y -re -f lavfi -i sine=sample_rate=8000:duration=3 " + ShellQuote(dir.path() + "/a.wav"),
                   {.stall_timeout = 5s, .task_id = "task-1", .step = "test", .source_duration = 3s});
    done = true;
  });
  double seen = 0;
  while (!done) {
    if (auto v = sample("castrel_encode_progress_seconds")) {
      seen = std::max(seen, *v);
      EXPECT_EQ(sample("castrel_encode_source_seconds"), 3.0);
    }
    std::this_thread::sleep_for(50ms);
  }
  run.join();
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_GT(seen, 0.5);
  EXPECT_LE(seen, 3.0);
  EXPECT_FALSE(sample("castrel_encode_progress_seconds"));
  EXPECT_FALSE(sample("castrel_encode_source_seconds"));
}

TEST(GetDuration, RealClips) {
  TempDir dir;
  const Context ctx = Context::Background();
  const std::string short_clip = dir.path() + "/short.mp4";
  MakeClip(short_clip, testing::Seconds(0.9));
  auto d = GetDuration(ctx, short_clip);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "Empty file duration");

  // 65.999 s of 8 kHz PCM is exactly 527992 samples.
  const std::string wav = dir.path() + "/tone.wav";
  CommandResult r = RunCommand(ctx, "ffmpeg -y -v error -f lavfi -i sine=sample_rate=8000 -t 65.999 -c:a pcm_s16le " +
                                        ShellQuote(wav));
  ASSERT_FALSE(r.err);
  d = GetDuration(ctx, wav);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, 65s);

  const std::string clip = dir.path() + "/it's a $(clip).mp4";
  MakeClip(clip, testing::Seconds(3));
  d = GetDuration(ctx, clip);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, 3s);

  const std::string junk = dir.Write("junk.mp4", std::string(4096, 'x'));
  d = GetDuration(ctx, junk);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "exit status 1");
  d = GetDuration(ctx, dir.path() + "/missing.mp4");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "exit status 1");
}

// A source the tools cannot read leaves an error line naming the command
// and the tool's own words, which the task's error text ("exit status 1")
// does not carry.
TEST(GetDuration, UnreadableSourcesLeaveTheToolsReasonInTheLog) {
  TempDir dir;
  const std::string clip = dir.path() + "/clip.mp4";
  MakeClip(clip, testing::Seconds(3));
  const std::string whole = testing::ReadFile(clip);
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"truncated.mp4", whole.substr(0, whole.size() / 3), "moov atom not found"},
      {"empty.mp4", "", "Invalid data found when processing input"},
      {"notes.mp4", "meeting notes, not a video\n", "Invalid data found when processing input"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<testing::CaptureSink>();
    const Context ctx = Context::Background().WithLogger(Logger::Create({}, sink, {}));
    const std::string path = dir.Write(c.name, c.content);
    auto d = GetDuration(ctx, path);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().message(), "exit status 1") << c.name;
    bool logged = false;
    for (const auto& rec : sink->Records()) {
      if (rec.value("msg", "") != "media command failed") continue;
      logged = true;
      EXPECT_EQ(rec.value("level", ""), "error");
      EXPECT_EQ(rec.value("kind", ""), "probe");
      EXPECT_EQ(rec.value("command", ""), ProbeCommand(path));
      EXPECT_NE(rec.value("stderr", "").find(c.reason), std::string::npos) << c.name << ": " << rec.dump();
    }
    EXPECT_TRUE(logged) << c.name;
  }
}

TEST(CreateMasterPlaylist, WritesTheFileCreatingItsDirectory) {
  TempDir dir;
  Resolution r{"360p"};
  r.width = 640;
  r.height = 360;
  r.bandwidth = 800000;
  const std::string out = dir.path() + "/hls/rec/ab";
  ASSERT_FALSE(CreateMasterPlaylist(out, {r}));
  EXPECT_EQ(testing::ReadFile(out + "/master_playlist.m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,NAME=360p\n"
            "360p_record.m3u8\n\n");
  // Rewriting truncates: a shorter list leaves no tail of the old one.
  std::ofstream(out + "/master_playlist.m3u8") << std::string(1000, '#');
  ASSERT_FALSE(CreateMasterPlaylist(out, {r}));
  EXPECT_EQ(testing::ReadFile(out + "/master_playlist.m3u8").size(), MasterPlaylistText({r}).size());
  // A file where the directory should be is an error, not a crash.
  const std::string blocked = dir.Write("blocked", "x");
  EXPECT_TRUE(CreateMasterPlaylist(blocked + "/sub", {r}));
}

TEST(MoovAtom, MovesTheIndexInFrontOfTheMedia) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/records/x");
  for (std::string name : {"video.mp4", "source.mov", "clip.mp4"}) {
    const std::string path = dir.path() + "/records/x/" + name;
    MakeClip(path, testing::Seconds(2));
    auto before = testing::TopLevelAtoms(path);
    ASSERT_LT(testing::IndexOf(before, "mdat"), testing::IndexOf(before, "moov")) << name;
    EXPECT_FALSE(MoovAtom(Context::Background(), path)) << name;
    auto after = testing::TopLevelAtoms(path);
    ASSERT_GE(testing::IndexOf(after, "mdat"), 0) << name;
    EXPECT_LT(testing::IndexOf(after, "moov"), testing::IndexOf(after, "mdat")) << name;
    EXPECT_FALSE(std::filesystem::exists(MoovAtomTempName(path))) << name;
    EXPECT_TRUE(GetDuration(Context::Background(), path)) << name;
  }
  // A file the tool cannot rewrite is put back unchanged.
  const std::string junk = dir.Write("records/x/video.mp4", std::string(5000, 'j'));
  EXPECT_FALSE(MoovAtom(Context::Background(), junk));
  EXPECT_EQ(testing::ReadFile(junk), std::string(5000, 'j'));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/records/x/video2.mp4"));
}

// A failed rewrite whose original cannot be put back keeps it under the
// temporary name and says so: removed, the only copy would be gone.
TEST(MoovAtom, AnOriginalThatCannotBePutBackIsKept) {
  TempDir dir;
  const std::string path = dir.path() + "/video.mp4", temp = MoovAtomTempName(path);
  // A pipe as the original holds the rewrite on its input while its name is
  // taken by a directory that a file cannot replace.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Error moved;
  std::thread rewrite([&] { moved = MoovAtom(Context::Background().WithTimeout(60s), path); });
  int input = -1;  // opens only once the tool reads the pipe under its temporary name
  const bool reading = testing::WaitUntil(
      [&] { return (input = ::open(temp.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30s, 10ms);
  if (reading) {
    std::filesystem::create_directories(path + "/taken");
    ::close(input);  // the tool reads an empty input and fails
  }
  rewrite.join();
  ASSERT_TRUE(reading) << "the rewrite never read its input";
  EXPECT_TRUE(moved.Contains("the original of " + path + " stays at " + temp)) << moved.message();
  struct stat st {};
  EXPECT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace castrel
