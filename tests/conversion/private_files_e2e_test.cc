// The local files of a task hold decrypted media and key material: under a
// permissive umask, every file and directory a conversion leaves in its
// working tree, by castrel or by the media tools, is its owner's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "test_support/local_worker_fixture.h"
#include "test_support/wait.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PrivateFilesE2eTest : public testing::LocalWorkerTest {};

// Sets the umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// What a walk of the working tree saw: every name, and each entry that
// others could read or enter with its mode.
struct Seen {
  std::set<std::string> names;
  std::set<std::string> open;
};

void Note(const std::filesystem::path& path, Seen& seen) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // gone meanwhile
  seen.names.insert(path.filename().string());
  if (st.st_mode & 077) seen.open.insert(fmt::format("{} {:o}", path.string(), st.st_mode & 0777));
}

void Walk(const std::string& root, Seen& seen) {
  Note(root, seen);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    Note(it->path(), seen);
}

// An encrypted conversion, watched while it runs: the video API holds the
// step after the pictures (source, its ciphertext and the HLS key on disk)
// and the step after the 360p build (segments and playlists on disk) long
// enough for a walk to see them.
TEST_F(PrivateFilesE2eTest, EveryLocalFileOfAnEncryptedConversionIsPrivate) {
  ScopedUmask umask(022);
  cfg_->application.should_encrypt = true;
  cfg_->application.hls_delivery_domain = "https://media.example";
  auto svc = Service();
  Store("rec/priv/video.mp4", Clip());
  Enqueue("rec/priv/video.mp4");
  for (const char* method : {"UpdateRecordS3DirPath", "SetRecordHlsCryptoColumns"})
    ASSERT_TRUE(stack_->state().AddFault({{"method", method}, {"delay_ms", 2000}}));

  const std::string root = cfg_->application.working_directory;
  Seen seen;
  testing::Sampling watcher([&] { Walk(root, seen); });
  json task = RunNext(*svc);
  watcher.Stop();
  ASSERT_EQ(task["status"], "job_success") << task.dump();

  for (const char* name : {"work", "records", "hls", "video.mp4", "video.mp4.enc", "enc.key", "enc.key.info", "360p",
                           "000000.ts", "360p_record.m3u8", "master_playlist.m3u8"})
    EXPECT_TRUE(seen.names.count(name)) << name << " was never seen";
  EXPECT_EQ(seen.open, std::set<std::string>{});
}

}  // namespace
}  // namespace castrel
