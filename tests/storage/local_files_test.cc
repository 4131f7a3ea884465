// Local-file helpers of the repository: content types and saving a stream
// to disk.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "storage/repository.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/subprocess.h"
#include "test_support/string_reader.h"

namespace castrel {
namespace {


using testing::ReadFile;
using testing::StringReader;
using testing::TempDir;

TEST(ContentType, ByExtension) {
  // Matching ignores case (".WEBP"), an unknown or missing extension gives
  // "application/octet-stream", and the dot in "dir.d/noext" belongs to the directory, so it must
  // not be taken for an extension.
  struct {
    const char* path;
    const char* type;
  } cases[] = {{"hls/360p/index.m3u8", "application/vnd.apple.mpegurl"},
               {"hls/360p/seg_001.ts", "video/mp2t"},
               {"p/preview.WEBP", "image/webp"},
               {"a/b.jpg", "image/jpeg"},
               {"s/subtitles.vtt", "text/vtt; charset=utf-8"},
               {"s/x.json", "application/json"},
               {"key/hls.key", "application/octet-stream"},
               {"dir.d/noext", "application/octet-stream"},
               {"noext", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(ContentTypeByExtension(c.path), c.type) << c.path;
}

TEST(SaveFileToDisk, CreatesDirectoriesAndTruncates) {
  TempDir dir;
  const std::string path = dir.path() + "/records/a/b/source.mp4";
  // The first save is far longer than the second, 300000 bytes against 13, so a file opened
  // without truncation would still hold a tail of 'x' after the second save.
  StringReader first(std::string(300000, 'x'));
  ASSERT_FALSE(SaveFileToDisk(first, path));
  StringReader second("short content", 7);
  ASSERT_FALSE(SaveFileToDisk(second, path));
  EXPECT_EQ(ReadFile(path), "short content");

  // A stream that ends at once must still create its file, with size 0.
  StringReader empty("");
  ASSERT_FALSE(SaveFileToDisk(empty, dir.path() + "/empty"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/empty"), 0u);
}

TEST(SaveFileToDisk, ReaderErrorIsReturned) {
  TempDir dir;
  StringReader r("partial", 7, Error::New("connection reset"));
  auto err = SaveFileToDisk(r, dir.path() + "/f");
  // The reader's own error comes back with its text unchanged, without the path or any prefix.
  EXPECT_EQ(err.message(), "connection reset");
}

TEST(SaveFileToDisk, UnwritablePathIsAnOpenError) {
  TempDir dir;
  // The blocker is a regular file, so no directory can be made beneath it. The failure must still
  // be reported as an "open" error that carries the full target path.
  const std::string blocker = dir.Write("file", "x");
  StringReader r("data");
  auto err = SaveFileToDisk(r, blocker + "/sub/f");  // a file where a directory must be
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("open " + blocker + "/sub/f")) << err.message();
}

}  // namespace
}  // namespace castrel
