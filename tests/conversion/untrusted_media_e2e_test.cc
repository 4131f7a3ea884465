// Hostile uploads against the real worker: picture bombs, a tool past its
// memory bound, an over-long source, and an exploited tool looking for the
// worker's secrets. Each hostile task fails with a text that names its
// bound while a normal conversion beside it succeeds and the worker goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <zlib.h>

#include "base/process.h"
#include "test_support/build_dirs.h"
#include "test_support/local_worker_fixture.h"
#include "test_support/wait.h"
#include "test_support/worker_process.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;

// A PNG declaring width x height pixels, all zero (colour type 0: 8-bit
// grey; 2: 16-bit RGB): a MiB or two on disk, up to GiBs once decoded.
// Written a row at a time, so making it takes one row of memory; having
// ffmpeg draw the picture took GiBs, and several test processes at once
// met the out-of-memory killer.
void WritePngBomb(const std::string& path, std::uint32_t width, std::uint32_t height, bool rgb16) {
  std::ofstream out(path, std::ios::binary);
  auto chunk = [&](const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    const auto be32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    out << be32(static_cast<std::uint32_t>(data.size())) << body << be32(static_cast<std::uint32_t>(crc));
  };
  out << "\x89PNG\r\n\x1a\n";
  std::string ihdr(13, '\0');
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<char>(width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  ihdr[8] = rgb16 ? 16 : 8;
  ihdr[9] = rgb16 ? 2 : 0;
  chunk("IHDR", ihdr);
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  const std::string row(1 + static_cast<size_t>(width) * (rgb16 ? 6 : 1), '\0');  // filter byte, then pixels
  std::string idat, buf(1 << 16, '\0');
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", "");
}

class UntrustedMediaE2eTest : public testing::LocalWorkerTest {
 protected:
  static void SetUpTestSuite() {
    StartSuite(testing::Seconds(3, 320, 180));
    const std::string dir = clips_->path();
    // Small files that declare 16000x16000 pictures: zeros compress to
    // almost nothing, decoded they take hundreds of MiB to GiBs. The video
    // holds the 16-bit picture twice, copied, not re-encoded.
    WritePngBomb(dir + "/background.png", 16000, 16000, false);
    WritePngBomb(dir + "/frame.png", 16000, 16000, true);
    const std::string bombs[] = {
        "-framerate 1 -loop 1 -i " + ShellQuote(dir + "/frame.png") + " -frames:v 2 -c:v copy -f matroska " +
            ShellQuote(dir + "/bomb.mp4"),
        "-f lavfi -i sine=frequency=330:sample_rate=44100 -t 3 " + ShellQuote(dir + "/audio.mp3"),
    };
    for (const auto& args : bombs) {
      CommandResult r = RunCommand(Context::Background(), "ffmpeg -y -v error " + args);
      ASSERT_FALSE(r.err) << args << ": " << r.err.message();
    }
  }

  void SetUp() override {
    LocalWorkerTest::SetUp();
    Service();  // the test's own clients of the store
  }

  void StartWorker(const std::map<std::string, std::string>& extra) {
    auto env = testing::WorkerEnv(*s3_, *stack_, dir_.path() + "/work", true);
    env["APPLICATION_MAX_TASKS_PROCESSING_COUNT"] = "3";
    for (const auto& [k, v] : extra) env[k] = v;
    worker_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{{testing::BinaryDir() + "/castrel", "-config", config_}, env, cwd_.path()});
    ASSERT_TRUE(worker_->WaitForOutput("Tracing disabled", 120s)) << worker_->Stderr();
  }

  void StopWorker() { testing::StopWorkerProcess(*worker_); }

  bool Sandboxed() const { return worker_->Stderr().find("without a sandbox") == std::string::npos; }

  std::string Submit(const std::string& key, const std::string& file) {
    Store(key, testing::ReadFile(clips_->path() + "/" + file), "records");
    return Enqueue(key, "main");
  }

  json WaitForEnd(const std::string& task_id) {
    json task;
    const auto ended = [&] {
      task = stack_->state().Get("tasks", task_id);
      return task.value("status", "") == "job_success" || task.value("status", "") == "job_error";
    };
    // A bomb decodes for minutes on two loaded cores before its bound stops it.
    if (!testing::WaitUntil(ended, 480s, 50ms))
      ADD_FAILURE() << "task " << task_id << " did not end: " << task.dump() << "\n" << worker_->Stderr();
    return task;
  }

  // Each task ends as expected: succeeded, or failed with that text.
  void ExpectEnds(const std::vector<std::pair<std::string, std::string>>& tasks) {
    for (const auto& [id, error_has] : tasks) {
      const json task = WaitForEnd(id);
      if (error_has.empty()) {
        EXPECT_EQ(task.value("status", ""), "job_success") << task.dump() << "\n" << worker_->Stderr();
      } else {
        EXPECT_EQ(task.value("status", ""), "job_error") << task.dump();
        EXPECT_NE(task.value("error", "").find(error_has), std::string::npos) << task.dump();
      }
    }
  }

  testing::TempDir cwd_;
  std::string config_ = testing::SourceDir() + "/configs/castrel.yaml";
  std::unique_ptr<ChildProcess> worker_;
};

// A frame or a background picture that declares too many pixels is refused
// from its header, before any decoder allocates for it.
TEST_F(UntrustedMediaE2eTest, PictureBombsAreRefusedBesideANormalConversion) {
  StartWorker({});
  Store("a1/background.png", testing::ReadFile(clips_->path() + "/background.png"), "records");
  const std::string video = Submit("b1/video.mp4", "bomb.mp4");
  const std::string audio = Submit("a1/audio.mp3", "audio.mp3");
  const std::string normal = Submit("n1/video.mp4", "clip.mp4");
  ExpectEnds({{video,
               "source frame of 16000x16000 pixels (256.0 megapixels) is more than application.max_source_pixels "
               "(50000000): refused before decoding"},
              {audio, "background picture of 16000x16000 pixels (256.0 megapixels) is more than"},
              {normal, ""}});
  EXPECT_EQ(Keys("b1/"), std::vector<std::string>{"b1/video.mp4"});  // nothing published for it
  StopWorker();
}

// With the pixel check off, the bomb reaches the decoder: its tool stops at
// its address-space bound and fails its own task, saying so; the worker
// and the conversion beside it go on.
TEST_F(UntrustedMediaE2eTest, AToolPastItsMemoryBoundFailsItsTaskAlone) {
  // Above a small conversion's peak (about 1.8 GiB of address space with
  // 15 threads), below the bomb's preview (about 2.9 GiB).
  StartWorker({{"APPLICATION_MAX_SOURCE_PIXELS", "0"},
               {"MEDIA_MEMORY_LIMIT_MIB", "2304"},
               {"APPLICATION_MAX_THREADS_COUNT", "1"}});
  const std::string bomb = Submit("m1/video.mp4", "bomb.mp4");
  const std::string normal = Submit("m2/video.mp4", "clip.mp4");
  ExpectEnds({{bomb, std::string(kMemoryBoundReached) + " of 2304 MiB (media.memory_limit_mib)"}, {normal, ""}});
  EXPECT_FALSE(worker_->Wait(0ms)) << "the worker died";
  const std::string next = Submit("m3/video.mp4", "clip.mp4");
  ExpectEnds({{next, ""}});
  StopWorker();
}

// A source longer than the bound is refused before its first encode.
TEST_F(UntrustedMediaE2eTest, AnOverLongSourceIsRefusedBeforeAnyEncode) {
  StartWorker({{"APPLICATION_MAX_SOURCE_DURATION", "2s"}});
  const std::string id = Submit("l1/video.mp4", "clip.mp4");
  ExpectEnds({{id, "source plays 3s, longer than application.max_source_duration (2s): refused before encoding"}});
  EXPECT_EQ(Keys("l1/"), std::vector<std::string>{"l1/video.mp4"});
  EXPECT_EQ(stack_->state().Calls("UpdateRecordMeta", 0).size(), 0u);
  StopWorker();
}

// An exploited tool, played by an "ffmpeg" first on PATH: before it does
// the real work it tries to read the configuration file and every process's
// environment for the store's secret, and to reach the S3 server, and it
// fails its run if any of that works. Inside the sandbox nothing does and
// the conversion succeeds; with the sandbox off it all does. The worker's
// and the keeper's own environments never hold the secret.
TEST_F(UntrustedMediaE2eTest, AnExploitedToolReachesNoSecretInTheSandbox) {
  testing::TempDir tools;
  const std::string script = fmt::format(
      "#!/bin/sh\n"
      "found=''\n"
      "cat {config} >/dev/null 2>&1 && found=\"$found configuration\"\n"
      "for e in /proc/[0-9]*/environ; do\n"
      "  grep -q {secret} \"$e\" 2>/dev/null && found=\"$found $e\"\n"
      "done\n"
      "/usr/bin/ffmpeg -v error -rw_timeout 3000000 -i http://{s3}/ -f null - 2>&1 |\n"
      "  grep -qiE 'unreachable|refused|resolve' || found=\"$found network\"\n"
      "if [ -n \"$found\" ]; then echo \"reached:$found\" >&2; exit 99; fi\n"
      "exec /usr/bin/ffmpeg \"$@\"\n",
      fmt::arg("config", ShellQuote(config_)), fmt::arg("secret", ShellQuote(s3_->secret_key())),
      fmt::arg("s3", s3_->endpoint()));
  const std::string ffmpeg = tools.path() + "/ffmpeg";
  std::ofstream(ffmpeg) << script;
  std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> path = {{"PATH", tools.path() + ":" + std::getenv("PATH")}};

  StartWorker(path);
  if (!Sandboxed()) GTEST_SKIP() << "no working sandbox here: " << worker_->Stderr();
  const std::string id = Submit("s1/video.mp4", "clip.mp4");
  // The keeper of a running tool (the worker's child) and the worker.
  std::vector<std::string> environs;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& [pid, p] : testing::ProcessTable())
          if (p.first == worker_->pid()) environs.push_back(testing::ReadFile(fmt::format("/proc/{}/environ", pid)));
        return !environs.empty();
      },
      60s, 5ms));
  environs.push_back(testing::ReadFile(fmt::format("/proc/{}/environ", worker_->pid())));
  for (const auto& environ : environs) EXPECT_EQ(environ.find(s3_->secret_key()), std::string::npos);
  ExpectEnds({{id, ""}});
  StopWorker();

  // Without the sandbox the same tool reaches all of it, already in the
  // start-up check of the tools, which then refuses to start.
  auto env = testing::WorkerEnv(*s3_, *stack_, dir_.path() + "/work-off", true);
  env["MEDIA_SANDBOX"] = "off";
  env["PATH"] = path.at("PATH");
  ChildProcess unconfined({{testing::BinaryDir() + "/castrel", "-config", config_}, env, cwd_.path()});
  EXPECT_EQ(unconfined.Wait(120s), std::optional<int>(1));
  EXPECT_NE(unconfined.Stderr().find("exit status 99: reached: configuration"), std::string::npos)
      << unconfined.Stderr();
  EXPECT_NE(unconfined.Stderr().find(" network"), std::string::npos) << unconfined.Stderr();
}

}  // namespace
}  // namespace castrel
