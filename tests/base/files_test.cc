#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support/subprocess.h"

namespace castrel {
namespace {

using testing::TempDir;

TEST(Files, WriteThenReadBack) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  const std::string binary("a\0b\xff\n", 5);
  for (const std::string& content : {binary, std::string(200 * 1024, 'x'), std::string("short"), std::string()}) {
    SCOPED_TRACE(content.size());
    ASSERT_FALSE(WriteFile(path, content));  // a shorter write truncates the longer one before it
    auto got = ReadSmallFile(path, 200 * 1024);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, content);
  }
}

TEST(Files, ReadRefusals) {
  TempDir dir;
  const std::string ten = dir.path() + "/ten";
  ASSERT_FALSE(WriteFile(ten, "0123456789"));
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t max_bytes;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {ten, 10, ""},
      {ten, 9, ten + ": larger than 9 bytes"},
      {dir.path() + "/missing", 10, "open " + dir.path() + "/missing: No such file or directory"},
      {dir.path(), 10, dir.path() + ": not a regular file"},
      // Refused at once rather than waiting for a writer.
      {fifo, 10, fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadSmallFile(c.path, c.max_bytes);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// /proc entries report a size of zero; the content is still read whole.
TEST(Files, ReadsProcEntriesToTheirEnd) {
  auto got = ReadSmallFile("/proc/self/stat", 64 * 1024);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find(')'), std::string::npos);
}

TEST(Files, WriteIntoMissingDirectoryFails) {
  TempDir dir;
  const std::string path = dir.path() + "/no/such/f";
  EXPECT_EQ(WriteFile(path, "x").message(), "open " + path + ": No such file or directory");
}

// Decrypted media and keys are written with these helpers: what they create
// is the owner's alone even under a umask that takes nothing away.
TEST(Files, CreatedPrivateWhateverTheUmask) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const std::string nested = dir.path() + "/a/b/c";
  EXPECT_FALSE(MakeDirectories(nested));
  EXPECT_FALSE(MakeDirectories(nested + "/"));  // present: nothing to do
  EXPECT_FALSE(WriteFile(nested + "/key", "k"));
  auto writer = FileWriter::Create(nested + "/plain");
  ::umask(old_mask);
  ASSERT_TRUE(writer) << writer.error().message();
  for (const std::string& d : {dir.path() + "/a", dir.path() + "/a/b", nested}) EXPECT_EQ(mode(d), 0700u) << d;
  for (const std::string& f : {nested + "/key", nested + "/plain"}) EXPECT_EQ(mode(f), 0600u) << f;

  const Error over_file = MakeDirectories(nested + "/key/d");
  EXPECT_EQ(over_file.message(), "mkdir " + nested + "/key/d: Not a directory");
  EXPECT_EQ(over_file.cause().message(), "Not a directory");
}

// Written aside and renamed: the old content or the new one, a killed
// writer's leftover replaced, nothing left beside the file after a failure.
TEST(Files, ReplaceFileSwapsWholeContents) {
  TempDir dir;
  const std::string path = dir.path() + "/entry.json";
  ASSERT_FALSE(ReplaceFile(path, "first"));
  dir.Write("entry.json.tmp", "half of a killed writer's");
  ASSERT_FALSE(ReplaceFile(path, "second"));
  EXPECT_EQ(testing::ReadFile(path), "second");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::filesystem::create_directories(dir.path() + "/busy/inside");  // a directory where the file should go
  Error e = ReplaceFile(dir.path() + "/busy", "x");
  EXPECT_TRUE(e.Contains("rename ")) << e.message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/busy.tmp"));
}

}  // namespace
}  // namespace castrel
