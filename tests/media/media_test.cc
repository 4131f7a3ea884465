// The media tools for real: the shell runner, the duration probe, the master
// playlist file and the fast-start rewrite, on clips made by ffmpeg.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>
#include <vector>

#include "media/ffmpeg.h"
#include "test_support/media_fixtures.h"
#include "base/process.h"
#include "ops/metrics/encodes.h"
#include "test_support/log_capture.h"
#include "test_support/subprocess.h"
#include "test_support/wait.h"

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

// A sparse source (a frame an hour here) makes the encoder fill
// each gap at the output's 30 frames a second without a progress report
// in between; its segments are written all the while, and that counts: the
// run is not taken for stalled. Watching the report alone, it is.
TEST(RunEncoder, ASparseSourceIsNotStalledWhileItsSegmentsAreWritten) {
  TempDir dir;
  const std::string source = dir.path() + "/sparse.mkv", out = dir.path() + "/hls";
  CommandResult made = RunCommand(Context::Background().WithTimeout(60s),
                                  "ffmpeg -v error -f lavfi -i color=red:s=160x90:r=1/3600 -t 7200 -c:v libx264 "
                                  "-preset ultrafast " + ShellQuote(source));
  ASSERT_FALSE(made.err) << made.err.message();
  Resolution tiny("360p");
  tiny.width = 160;
  tiny.height = 90;
  tiny.max_rate = "200k";
  tiny.bufsize = "400k";
  const std::string command = ConvertToHlsCommand("", source, out, {tiny}, 1);
  for (bool watch_output : {true, false}) {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out + "/360p");
    // Each gap is 108,000 frames of output without a report: seconds even on
    // a fast machine, while a loaded one still writes a segment well within
    // the bound.
    EncodeWatch watch{.stall_timeout = 2s, .task_id = "t", .step = "sparse"};
    if (watch_output) watch.output_dir = out;
    CommandResult r = RunEncoder(Context::Background().WithTimeout(240s), command, watch);
    if (watch_output)
      EXPECT_FALSE(r.err) << r.err.message() << "\n" << r.error_tail;
    else
      EXPECT_EQ(r.err.message(), "stalled: no progress for 2s");
  }
}

// While an encode runs, /metrics shows how far it is and the source's
// length under its task and step; the series leaves with the run.
TEST(RunEncoder, ProgressIsShownWhileTheEncodeRuns) {
  TempDir dir;
  auto collector = RunningEncodesCollector();
  // One collection serves both gauges, so a run ending between two reads
  // cannot split them.
  using Families = decltype(collector->Collect());
  auto sample = [](const Families& families, const std::string& family) -> std::optional<double> {
    for (const auto& f : families)
      if (f.name == family)
        for (const auto& s : f.samples)
          if (s.labels == decltype(s.labels){{"task_id", "task-1"}, {"step", "test"}}) return s.value;
    return std::nullopt;
  };
  double seen = 0;
  testing::Sampling gauges(
      [&] {
        const Families now = collector->Collect();
        if (auto v = sample(now, "castrel_encode_progress_seconds")) {
          seen = std::max(seen, *v);
          EXPECT_EQ(sample(now, "castrel_encode_source_seconds"), 3.0);
        }
      },
      50ms);
  // -re reads the input at its own pace, so the three seconds take three.
  const CommandResult r =
      RunEncoder(Context::Background().WithTimeout(60s),
                 "ffmpeg -y -re -f lavfi -i sine=sample_rate=8000:duration=3 " + ShellQuote(dir.path() + "/a.wav"),
                 {.stall_timeout = 5s, .task_id = "task-1", .step = "test", .source_duration = 3s});
  gauges.Stop();
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_GT(seen, 0.5);
  EXPECT_LE(seen, 3.0);
  EXPECT_FALSE(sample(collector->Collect(), "castrel_encode_progress_seconds"));
  EXPECT_FALSE(sample(collector->Collect(), "castrel_encode_source_seconds"));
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
  // The tool's first error line follows the exit status, its paths cut to
  // their last element.
  d = GetDuration(ctx, junk);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "exit status 1: [mov,mp4,m4a,3gp,3g2,mj2] moov atom not found");
  d = GetDuration(ctx, dir.path() + "/missing.mp4");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "exit status 1: missing.mp4: No such file or directory");
}

// A source the tools cannot read leaves an error line naming the command
// and the tool's own words; the error text carries the first of them after
// the exit status.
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
    EXPECT_TRUE(d.error().message().starts_with("exit status 1: [mov,mp4,m4a,3gp,3g2,mj2] ")) << c.name;
    EXPECT_EQ(d.error().message().find(dir.path()), std::string::npos) << d.error().message();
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

// Runs a command that makes a sample, failing the test when it fails.
void Make(const std::string& command) {
  CommandResult r = RunCommand(Context::Background(), command);
  ASSERT_FALSE(r.err) << command << ": " << r.err.message() << "\n" << r.error_tail;
}

// Files written live or to a pipe carry no duration in their header: the
// longest stream's, else the packets' span, stands in; a file with nothing
// to play still fails.
TEST(GetDuration, SourcesWithoutAContainerDuration) {
  TempDir dir;
  const std::string d = ShellQuote(dir.path());
  const std::string av =
      "ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -t 3.5 ";
  // Copied from a pipe to a pipe, as a browser or a live recorder writes it.
  Make(av + "-c:v libvpx -b:v 200k -c:a libopus -f webm - | ffmpeg -v error -f webm -i - -c copy -f webm - > " + d +
       "/live.webm");
  Make(av + "-c:v libx264 -preset ultrafast -c:a aac -f matroska - | ffmpeg -v error -f matroska -i - -c copy -f "
            "matroska - > " + d + "/pipe.mkv");
  Make(av + "-an -c:v libx264 -preset ultrafast -f h264 " + d + "/raw.h264");
  Make("ffmpeg -v error -f lavfi -i sine -t 0.5 -f webm - > " + d + "/short.webm");
  const std::pair<const char*, std::optional<std::chrono::nanoseconds>> cases[] = {
      {"live.webm", 3s}, {"pipe.mkv", 3s}, {"raw.h264", 3s}, {"short.webm", std::nullopt}};
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto got = GetDuration(Context::Background(), dir.path() + "/" + name);
    if (want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "Empty file duration");
    }
  }
  EXPECT_DOUBLE_EQ(PacketSpanSeconds("-0.007000,0.020000\n1.000000,0.040000,\n\nN/A,N/A\n0.500000,0.020000\n"),
                   1.047);
  EXPECT_DOUBLE_EQ(PacketSpanSeconds("N/A,0.040000\nN/A,0.040000\n"), 0.08);
  EXPECT_DOUBLE_EQ(PacketSpanSeconds(""), 0);
}

// Formats users upload from cameras, editors and phones are read, and what
// a probe finds in them tells video from audio.
TEST(GetDuration, AcceptedCameraEditorAndVoiceFormats) {
  TempDir dir;
  const std::string d = ShellQuote(dir.path());
  const std::string v = "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 ";
  const std::string a = "ffmpeg -v error -f lavfi -i sine=sample_rate=48000 -t 2 ";
  Make("ffmpeg -v error -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
       "-target pal-dv " + d + "/s.dv");
  Make(v + "-vf scale=160:120 " + d + "/s.gif");
  Make(v + "-c:v mpeg2video " + d + "/s.mxf");
  Make(v + "-c:v libx265 -x265-params log-level=error " + d + "/s.hevc");
  Make(a + "-c:a ac3 " + d + "/s.ac3");
  Make(a + "-c:a alac " + d + "/s.caf");
  // No AMR encoder ships with the tools: 100 frames of 20 ms at 12.2 kb/s.
  std::string amr = "#!AMR\n";
  for (int i = 0; i < 100; ++i) amr += '\x3c' + std::string(31, '\0');
  const std::string amr_path = dir.Write("s.amr", amr);
  struct Case {
    const char* name;
    bool video, audio;
  } cases[] = {{"s.dv", true, true},    {"s.gif", true, false},  {"s.mxf", true, false}, {"s.hevc", true, false},
               {"s.ac3", false, true},  {"s.caf", false, true},  {"s.amr", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = ProbeSource(Context::Background(), dir.path() + "/" + c.name);
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_NEAR(probe->seconds, 2, 0.1);
    EXPECT_EQ(probe->video, c.video);
    EXPECT_EQ(probe->audio, c.audio);
  }
}

// A cover picture is no video; attached pictures aside, streams count.
TEST(FfprobeOutput, StreamKindsAndDurations) {
  auto probe = ParseFfprobeOutput(
      R"({"streams":[{"codec_type":"audio","duration":"4.066667"},)"
      R"({"codec_type":"video","disposition":{"attached_pic":1},"tags":{"DURATION":"00:01:05.020000000"}}],)"
      R"("format":{}})");
  ASSERT_TRUE(probe);
  EXPECT_FALSE(HasVideoStream(*probe));
  EXPECT_TRUE(HasAudioStream(*probe));
  EXPECT_DOUBLE_EQ(LongestStreamSeconds(*probe), 65.02);
  probe = ParseFfprobeOutput(R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":0}}]})");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(HasVideoStream(*probe));
  EXPECT_FALSE(HasAudioStream(*probe));
  EXPECT_DOUBLE_EQ(LongestStreamSeconds(*probe), 0);
}

// The cause a tool gives early survives its statistics and "Conversion
// failed!": its first error line follows a bare exit status, its local
// paths cut; other errors stay as they are.
TEST(RunMediaCommand, TheCauseFromAnywhereInStandardErrorFollowsTheExitStatus) {
  TempDir dir;
  const std::string noisy =
      "echo 'Input #0, mp3, from '\"'\"'/w/records/rec/ab/talk.mp3'\"'\"':' >&2;"
      "echo '[mp3float @ 0x55d0c8a1e5c0] Header missing' >&2;"
      "echo '[opus @ 0x7f00aa] dtx mode is not implemented' >&2;"
      "echo '[mp3float @ 0x55d0c8a1e5c1] Header missing' >&2;"
      "for i in $(seq 1 40); do printf 'frame=%d fps=25 q=28.0 size=1kB time=00:00:01.00\\r' $i >&2; done;"
      "for i in $(seq 1 12); do echo \"[libx264 @ 0x1] frame I:1 Avg QP:$i\" >&2; done;"
      "echo 'Conversion failed!' >&2; exit 1";
  CommandResult run = RunMediaCommand(Context::Background(), "test", noisy);
  EXPECT_EQ(run.err.message(), "exit status 1: [mp3float] Header missing");
  EXPECT_EQ(run.err.cause().message(), "exit status 1");
  EXPECT_EQ(run.error_tail.find("Header missing"), std::string::npos);  // the last 8 lines lost it
  EXPECT_EQ(run.error_lines,
            (std::vector<std::string>{"[mp3float @ 0x55d0c8a1e5c0] Header missing",
                                      "[opus @ 0x7f00aa] dtx mode is not implemented",
                                      "[mp3float @ 0x55d0c8a1e5c1] Header missing", "Conversion failed!"}));

  // Bounded however long the output: at most 16 lines, each cut.
  run = RunMediaCommand(Context::Background(), "test",
                        "for i in $(seq 1 5000); do echo \"error $i $(printf '%0600d' 0)\" >&2; done; exit 2");
  ASSERT_EQ(run.error_lines.size(), CommandResult::kMaxErrorLines);
  for (const auto& line : run.error_lines) EXPECT_EQ(line.size(), CommandResult::kMaxErrorLine);
  EXPECT_TRUE(run.err.message().starts_with("exit status 2: error 1 000")) << run.err.message();

  EXPECT_EQ(RunMediaCommand(Context::Background(), "test", "echo fine >&2; exit 3").err.message(), "exit status 3");
  EXPECT_EQ(ToolCauseText("[libx264 @ 0x563b5cc522c0] [Eval @ 0x7fffe28b6610] Undefined constant in 'x'"),
            "[libx264] [Eval] Undefined constant in 'x'");
  EXPECT_EQ(ToolCauseText("/w/records/rec/ab/video.mp4: Invalid data found"), "video.mp4: Invalid data found");
  EXPECT_EQ(ToolCauseText("Could not open '/w/hls/rec/ab/360p/000000.ts'"), "Could not open '000000.ts'");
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
