// Rendition builds with the real encoder and the upload worker, and the
// directory upload, against the in-process repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "test_support/media_fixtures.h"
#include "test_support/profiles.h"
#include "media/ffmpeg.h"
#include "media/hls.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeS3Repository;
using testing::TempDir;


// The returned settings hold a bare pointer to `repo`, so the repository must outlive every use of
// them. Uploads that name no store land in "records", which is where the tests look for them. The
// three attempts are a default that table-driven cases overwrite afterwards.
HlsEnv Env(FakeS3Repository& repo, bool parallel) {
  HlsEnv env;
  env.repo = &repo;
  env.records_s3_id = "records";
  env.save_attempts = 3;
  env.allow_parallel_upload = parallel;
  env.logger = NopLogger();
  return env;
}

// Keeps the objects whose key starts with `prefix` and cuts it off: with "rec/ab/", the key
// "rec/ab/480p/000007.ts" becomes "480p/000007.ts", the form in which a playlist names its
// segments.
std::map<std::string, std::string> Under(const std::map<std::string, std::string>& objects,
                                         const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : objects)
    if (k.starts_with(prefix)) out[k.substr(prefix.size())] = v;
  return out;
}

// Seconds of media in one stored segment, by the real probe.
double SegmentSeconds(const std::string& dir, const std::string& bytes) {
  const std::string path = dir + "/seg.ts";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffprobe opens it. The fixed name means each call overwrites the previous segment.
  std::ofstream(path, std::ios::binary) << bytes;
  CommandResult r = RunCommand(Context::Background(),
                               "ffprobe -v quiet -show_entries format=duration -of csv=p=0 " + ShellQuote(path));
  // A failed probe gives -1, which no playlist entry comes near, so the caller's comparison fails
  // instead of passing by chance.
  return r.err ? -1 : std::atof(r.output.c_str());
}

TEST(GetFilePathsFromDir, AllLevelsWithRelativeDirectories) {
  TempDir dir;
  dir.Write("master_playlist.m3u8", "m");
  dir.Write("480p/000007.ts", "s");
  dir.Write("480p/deep/er/x.ts", "s");
  auto files = GetFilePathsFromDir(dir.path());
  ASSERT_TRUE(files);
  // A file at the top level carries no directory at all, rather than an empty one; deeper files
  // carry theirs relative to the root.
  FileList want = {{dir.path() + "/master_playlist.m3u8", std::nullopt},
                   {dir.path() + "/480p/000007.ts", "480p"},
                   {dir.path() + "/480p/deep/er/x.ts", "480p/deep/er"}};
  EXPECT_EQ(*files, want);
  EXPECT_EQ(ObjectKeyFor("rec/ab", dir.path() + "/480p/000007.ts", "480p"), "rec/ab/480p/000007.ts");
  // A base of "." adds nothing to the key, not even a leading "./".
  EXPECT_EQ(ObjectKeyFor(".", dir.path() + "/master_playlist.m3u8", std::nullopt), "master_playlist.m3u8");
  // A missing directory is an error, distinct from an existing one that yields an empty list.
  EXPECT_FALSE(GetFilePathsFromDir(dir.path() + "/missing"));
}

TEST(SaveConvertedFilesToS3, OutcomesAndTexts) {
  struct Case {
    const char* name;
    bool make_dir, add_files;
    int save_attempts;
    int failures_per_key;  // uploads that fail before one succeeds
    std::string want_error;
    size_t want_objects;
  };
  // With 3 attempts, 2 failures per key leave the third try to succeed, while 3 failures use them
  // all up. A setting of 0 still makes one try, so a single failure is enough to lose the upload.
  const Case cases[] = {
      {"uploads all", true, true, 3, 0, "", 3},
      {"third attempt counts", true, true, 3, 2, "", 3},
      {"attempts exhausted", true, true, 3, 3, "S3 error: S3 error: boom", 0},
      {"zero attempts still uploads once", true, true, 0, 0, "", 3},
      {"zero attempts reports the failure", true, true, 0, 1, "S3 error: S3 error: boom", 0},
      {"empty directory", true, false, 3, 0, "can't find hls files", 0},
      {"missing directory", false, false, 3, 0, "open", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string local = dir.path() + "/hls/rec/ab";
    if (c.make_dir) std::filesystem::create_directories(local);
    if (c.add_files) {
      dir.Write("hls/rec/ab/master_playlist.m3u8", "master");
      dir.Write("hls/rec/ab/480p_record.m3u8", "playlist");
      dir.Write("hls/rec/ab/480p/000007.ts", std::string(10000, 's'));
    }
    FakeS3Repository repo;
    std::map<std::string, int> tries;
    // Tries are counted per key, so each file has its own run of failures: with `failures_per_key`
    // at 2, tries 1 and 2 of a key fail and try 3 goes through.
    repo.upload_fault = [&](const std::string&, const std::string& key) {
      return ++tries[key] <= c.failures_per_key ? Error::New("boom") : Error();
    };
    HlsEnv env = Env(repo, false);
    env.save_attempts = c.save_attempts;
    Error err = SaveConvertedFilesToS3(Context::Background(), env, local, "rec/ab");
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // Only the start of the text is compared, since the rest may depend on the temporary path.
      EXPECT_TRUE(err.message().starts_with(c.want_error)) << err.message();
    }
    EXPECT_EQ(repo.Objects("records").size(), c.want_objects);
    if (c.want_objects) {
      EXPECT_EQ(repo.Objects("records").at("rec/ab/480p/000007.ts"), std::string(10000, 's'));
    }
    // The local directory is gone after a failed upload as well as a successful one, so a caller
    // cannot retry from it.
    EXPECT_FALSE(std::filesystem::exists(local));
  }
}

TEST(SaveConvertedFilesToS3, NamedStoreWins) {
  TempDir dir;
  dir.Write("out/a.webp", "a");
  FakeS3Repository repo;
  // The last argument overrides the store from the settings. The leading "records" here is plain
  // key text: it neither selects the store of that name nor gets cut off.
  ASSERT_FALSE(SaveConvertedFilesToS3(Context::Background(), Env(repo, false), dir.path() + "/out",
                                      "records/x/previews", {"other"}));
  EXPECT_EQ(repo.Objects("other").count("records/x/previews/a.webp"), 1u);
}

// Only finished segments leave during a build: all but the newest of each
// rendition directory, and never a playlist.
TEST(SaveTsFiles, SegmentsPassTakesFinishedSegmentsOnly) {
  TempDir dir;
  for (const char* f : {"360p/000000.ts", "360p/000001.ts", "360p/000002.ts.tmp", "480p/000000.ts",
                        "480p/000001.ts", "360p_record.m3u8"})
    dir.Write(f, "x");
  FakeS3Repository repo;
  SaveTsFiles(Context::Background(), Env(repo, true), dir.path(), "rec/ab", false);
  std::set<std::string> keys;
  for (const auto& [k, v] : repo.Objects("records")) keys.insert(k);
  // In 360p, 000001.ts is held back as the newest although 000002.ts.tmp has a higher number: a
  // temporary name does not count as a segment.
  EXPECT_EQ(keys, (std::set<std::string>{"rec/ab/360p/000000.ts", "rec/ab/480p/000000.ts"}));
  // A stored segment is removed locally, so a later pass does not meet it again.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/360p/000000.ts"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/360p/000001.ts"));
  // The final pass takes everything left but files under temporary names.
  SaveTsFiles(Context::Background(), Env(repo, true), dir.path(), "rec/ab", true);
  // Two objects from the first pass, plus 360p/000001.ts, 480p/000001.ts and the playlist from the
  // final one.
  EXPECT_EQ(repo.Objects("records").size(), 5u);
  EXPECT_EQ(repo.Objects("records").count("rec/ab/360p/000002.ts.tmp"), 0u);
}

// A segment pass follows the same attempts rule as the package upload: a
// setting below one still tries once; a file whose attempts all fail stays.
TEST(SaveTsFiles, AttemptsRule) {
  struct Case {
    const char* name;
    int save_attempts;
    int failures;
    bool want_stored;
  };
  const Case cases[] = {
      {"zero attempts still uploads", 0, 0, true},
      {"zero attempts, one failure", 0, 1, false},
      {"second attempt counts", 2, 1, true},
      {"attempts exhausted", 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string segment = dir.Write("360p/000000.ts", "x");
    FakeS3Repository repo;
    int tries = 0;
    repo.upload_fault = [&](const std::string&, const std::string&) {
      return ++tries <= c.failures ? Error::New("boom") : Error();
    };
    HlsEnv env = Env(repo, true);
    env.save_attempts = c.save_attempts;
    // This has to be a final pass: the directory's only segment is also its newest, and a segment
    // pass would hold it back whatever the attempts.
    SaveTsFiles(Context::Background(), env, dir.path(), "rec/ab", true);
    EXPECT_EQ(repo.Objects("records").count("rec/ab/360p/000000.ts"), c.want_stored ? 1u : 0u);
    // The local file goes only once it is stored, so exactly one of the two copies exists after
    // the pass.
    EXPECT_EQ(std::filesystem::exists(segment), !c.want_stored);
  }
}

// The parameter is whether parallel upload is allowed.
class ConvertVideoFileToHlsTest : public ::testing::TestWithParam<bool> {};

// Two renditions in one run with the worker passing every 50 ms: every
// segment stored is whole (its probed length matches its playlist entry),
// and with parallel upload on, segments leave while the encoder still runs.
TEST_P(ConvertVideoFileToHlsTest, PublishesOnlyFinishedSegments) {
  const bool parallel = GetParam();
  TempDir dir;
  const std::string source = dir.path() + "/records/rec/ab/video.mp4";
  std::filesystem::create_directories(dir.path() + "/records/rec/ab");
  testing::MakeClip(source, testing::Seconds(32, 640, 360));
  TaskPaths p;
  p.record_local_path = source;
  p.s3_dir_path = "rec/ab";
  p.generation_local_dir_path = dir.path() + "/hls/rec/ab";

  FakeS3Repository repo;
  HlsEnv env = Env(repo, parallel);
  env.upload_interval = 50ms;
  const std::vector<Resolution> profiles = {testing::MakeProfile("480p", 320, 180),
                                            testing::MakeProfile("720p", 480, 270)};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(ConvertVideoFileToHls(Context::Background(), env, p.generation_local_dir_path, source, profiles, p, {}));
  const auto finished = std::chrono::steady_clock::now();

  auto uploads = repo.Uploads();
  if (!parallel) {
    EXPECT_TRUE(uploads.empty());
    // Without parallel upload the build stores nothing itself, so the package is uploaded here and
    // the checks below can read the same store in both modes.
    ASSERT_FALSE(SaveConvertedFilesToS3(Context::Background(), env, p.generation_local_dir_path, p.s3_dir_path));
  } else {
    ASSERT_FALSE(uploads.empty());
    // Uploads made only after the encoder had ended would crowd against the return of the build; a
    // first one at least 200 ms earlier shows that segments left while it ran.
    EXPECT_LT(uploads.front().at, finished - 200ms) << "nothing left during encoding";
    // After a successful build the worker has taken everything.
    auto left = GetFilePathsFromDir(p.generation_local_dir_path);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    // The package upload in the other branch removes this directory itself; here the emptied tree
    // is still there.
    std::filesystem::remove_all(p.generation_local_dir_path);
  }
  (void)started;

  auto objects = Under(repo.Objects("records"), "rec/ab/");
  for (const auto& r : profiles) {
    // A playlist that was not stored reads as an empty string here, so the next check fails with
    // the rendition's name.
    const std::string playlist = objects[r.Name() + "_record.m3u8"];
    // The end marker is written when a playlist is complete, so a copy taken in the middle of the
    // build would lack it.
    ASSERT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << r.Name();
    // Group 1 is the duration and group 2 the line after it: "#EXTINF:8.000000," followed by
    // "480p/000000.ts" gives 8.000000 and that path.
    std::regex entry(R"(#EXTINF:([0-9.]+),\s*\n([^\n]+))");
    int segments = 0;
    for (std::sregex_iterator it(playlist.begin(), playlist.end(), entry), end; it != end; ++it, ++segments) {
      const std::string uri = (*it)[2];
      ASSERT_TRUE(uri.starts_with(r.Name() + "/")) << uri;
      // Checked before the lookup by `[]` below, which would insert an empty object for a missing
      // key.
      ASSERT_TRUE(objects.count(uri)) << uri << " not stored";
      const double want = std::stod((*it)[1]);
      // A segment uploaded while still being written would probe shorter than its entry; the
      // quarter second allows for small timing differences between container and playlist.
      EXPECT_NEAR(SegmentSeconds(dir.path(), objects[uri]), want, 0.25) << uri;
    }
    // The 32-second clip makes four segments, about 8 seconds each. The count also catches a
    // pattern that matched nothing, which would skip the loop's checks.
    EXPECT_EQ(segments, 4) << r.Name();
  }
}

// Runs the test once per mode, with the suffix "false" or "true" in its name.
INSTANTIATE_TEST_SUITE_P(ParallelUpload, ConvertVideoFileToHlsTest, ::testing::Bool(),
                         ::testing::PrintToStringParamName());

TEST(ConvertVideoFileToHls, EncoderFailureReturnsItsStatus) {
  TempDir dir;
  // The name says mp4 but the content is filler, so the failure comes from the real tool reading
  // its input.
  const std::string source = dir.Write("records/rec/ab/video.mp4", std::string(20000, 'z'));
  TaskPaths p;
  p.record_local_path = source;
  p.s3_dir_path = "rec/ab";
  p.generation_local_dir_path = dir.path() + "/hls/rec/ab";
  FakeS3Repository repo;
  Error err = ConvertVideoFileToHls(Context::Background(), Env(repo, true), p.generation_local_dir_path, source,
                                    {testing::MakeProfile("360p", 320, 180)}, p, {});
  // The exit status is followed by the tool's own error line, with the memory address ffmpeg
  // prints inside the brackets cut out, which keeps the text the same from run to run.
  EXPECT_EQ(err.message(), "exit status 1: [mov,mp4,m4a,3gp,3g2,mj2] moov atom not found");
}

}  // namespace
}  // namespace castrel
