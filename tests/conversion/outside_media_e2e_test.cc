// A stored object is read only as self-contained media: one that names other
// local files (a playlist, a concatenation list, an image sequence) fails its
// task with a clear error, and the files it names are never opened, so
// nothing of them is published.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "test_support/local_worker_fixture.h"

namespace castrel {
namespace {

using nlohmann::json;

class OutsideMediaE2eTest : public testing::LocalWorkerTest {};

// Reports whether any watched file was opened or read since the watch began.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~OpenWatch() { ::close(fd_); }
  void Add(const std::string& path) {
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
  }
  bool Touched() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->mask & (IN_OPEN | IN_ACCESS)) return true;
        p += sizeof(inotify_event) + e->len;
      }
    return false;
  }

 private:
  int fd_;
};

std::string Playlist(const std::string& segment) {
  return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" + segment +
         "\n#EXT-X-ENDLIST\n";
}

// With encryption on, so that a source that cannot be probed is also tried
// as an encrypted one: the refusal still is the task's error.
TEST_F(OutsideMediaE2eTest, SourcesThatNameOtherFilesFailTheirTask) {
  cfg_->application.should_encrypt = true;
  cfg_->application.hls_delivery_domain = "https://media.example";
  auto svc = Service();
  const std::string secret = dir_.path() + "/secret/secret.ts";
  std::filesystem::create_directories(dir_.path() + "/secret");
  testing::MakeClip(secret, testing::Seconds(3));
  testing::TempDir media;
  ASSERT_FALSE(RunCommand(Context::Background(),
                          "ffmpeg -v error -y -f lavfi -i sine=duration=3 " + ShellQuote(media.path() + "/ok.mp3"))
                   .err);
  const std::string mp3 = testing::ReadFile(media.path() + "/ok.mp3");
  const std::string concat = "ffconcat version 1.0\nfile 'secret.ts'\n";
  const std::string background_error = "background picture cannot be decoded: not a PNG, JPEG or WebP picture";

  std::vector<std::string> frames;  // an image sequence of 2 s at 25 frames a second
  for (int i = 0; i < 50; ++i) frames.push_back(fmt::format("frame-{:03d}.jpg", i));
  const std::string frame = media.path() + "/frame.jpg";
  ASSERT_FALSE(RunCommand(Context::Background(),
                          "ffmpeg -v error -f lavfi -i testsrc2=size=64x64 -frames:v 1 " + ShellQuote(frame))
                   .err);

  struct Case {
    std::string name, key, content;
    std::string background;            // stored as background.png beside an audio source
    std::vector<std::string> planted;  // other files beside the local source: the secret, or frames
    std::string error_start;
  } cases[] = {
      {"video is a playlist", "rec/hls/video.mp4", Playlist(secret), "", {}, "media format not accepted: hls"},
      {"video is a concatenation list", "rec/concat/video.mp4", concat, "", {"secret.ts"},
       "media format not accepted: concat"},
      {"video is an image sequence", "rec/seq/frame-%03d.jpg", "x", "", frames, "media format not accepted: image2"},
      {"audio is a playlist", "rec/ahls/talk.mp3", Playlist(secret), "", {}, "media format not accepted: hls"},
      {"audio is a concatenation list", "rec/aconcat/talk.mp3", concat, "", {"secret.ts"},
       "media format not accepted: concat"},
      {"background is a playlist", "rec/bhls/talk.mp3", mp3, Playlist(secret), {}, background_error},
      {"background is a concatenation list", "rec/bconcat/talk.mp3", mp3, concat, {"secret.ts"},
       background_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack_->state().ClearCalls();
    const std::string dir = c.key.substr(0, c.key.rfind('/'));
    const std::string local_dir = cfg_->application.working_directory + "/records/" + dir;
    std::filesystem::create_directories(local_dir);
    for (const auto& name : c.planted)
      std::filesystem::copy_file(name.ends_with(".jpg") ? frame : secret, local_dir + "/" + name);
    OpenWatch watch;  // after the copies, which read the secret
    watch.Add(secret);
    for (const auto& name : c.planted) watch.Add(local_dir + "/" + name);
    Store(c.key, c.content);
    if (!c.background.empty()) Store(dir + "/background.png", c.background);
    Enqueue(c.key);
    json task = RunNext(*svc);

    EXPECT_EQ(task["status"], "job_error");
    EXPECT_TRUE(task.value("error", "").starts_with(c.error_start)) << task.dump();
    EXPECT_FALSE(watch.Touched());
    EXPECT_EQ(Objects(dir + "/").size(), 0u);  // neither the source nor anything made from it
    EXPECT_EQ(Objects("records/" + record_id_ + "/").size(), 0u);
    EXPECT_TRUE(stack_->state().Calls("UpdateS3SourcePath", 0).empty());
  }
}

}  // namespace
}  // namespace castrel
