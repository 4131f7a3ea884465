// The previews and sprites steps of the convert task with the real encoder,
// montage and image library, over an in-process store and video API:
// layout, registration, the track, failures and clean-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "test_support/media_fixtures.h"
#include "conversion/pictures.h"
#include "conversion/previews.h"
#include "conversion/sprites.h"
#include "test_support/fake_orvo_api.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/log_capture.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using testing::FilesBelow;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

// The previews' BlurHash components: 4×3 gives a 28-character hash.
constexpr int kBlurHashX = 4;
// A BlurHash has one character for the component counts, one for the largest AC value, four for
// the average colour and two for each further component. For 4×3 that is 1 + 1 + 4 + 2 × 11 = 28.
constexpr int kBlurHashY = 3;

// The suite makes one clip and each test copies it. The store, video API, log sink and temporary
// directory belong to a single test, and p_ and hls_ tie them to the step under test.
class PictureStepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartImageLibrary(ImageLimitsFor({}, 2));
    clips_ = new TempDir;
    testing::MakeClip(clips_->path() + "/clip.mp4", testing::Seconds(12, 320, 180));
  }
  static void TearDownTestSuite() { delete clips_; }

  // The source goes below records/ and the generated files below hls/, so a test can require an
  // empty hls/ tree while the source is still in place. UseSource reads p_, so the paths have to
  // be set before it.
  void SetUp() override {
    p_.record_local_path = dir_.path() + "/records/rec/video.mp4";
    p_.generation_local_dir_path = dir_.path() + "/hls/rec";
    p_.s3_dir_path = "rec";
    UseSource(clips_->path() + "/clip.mp4");
    // This is a plain pointer into repo_. A test that puts a new store in repo_ has to set it
    // again, or the step would use the destroyed one.
    hls_.repo = repo_.get();
    hls_.records_s3_id = "records";
    hls_.save_attempts = 2;
    hls_.logger = logger_;
  }
  // SetUp has already put the shared clip at this path, so a test's own source must overwrite it.
  // Without that option copy_file would throw.
  void UseSource(const std::string& path) {
    std::filesystem::create_directories(DirPath(p_.record_local_path));
    std::filesystem::copy_file(path, p_.record_local_path, std::filesystem::copy_options::overwrite_existing);
  }
  // Called anew for each run, so it picks up the store that hls_ points to at that moment. The x
  // count is a parameter so that a test can ask for a hash that cannot be encoded.
  PreviewDeps Previews(int xc = kBlurHashX) {
    return {.orvo = orvo_.get(),
            .hls = hls_,
            .blur_hash_x_component = xc,
            .blur_hash_y_component = kBlurHashY,
            .logger = logger_};
  }
  SpriteDeps Sprites() { return {.hls = hls_, .logger = logger_}; }

  // The fake also records a call that its fault makes fail, so this counts attempts at
  // registration and not just successes.
  std::vector<testing::FakeOrvoAPI::Call> PreviewCalls() const {
    std::vector<testing::FakeOrvoAPI::Call> out;
    for (const auto& c : orvo_->Calls())
      if (c.method == "CreatePreview") out.push_back(c);
    return out;
  }

  static TempDir* clips_;
  TempDir dir_;
  TaskPaths p_;
  std::shared_ptr<testing::FakeS3Repository> repo_ = std::make_shared<testing::FakeS3Repository>();
  std::shared_ptr<testing::FakeOrvoAPI> orvo_ = std::make_shared<testing::FakeOrvoAPI>();
  // Members are initialised in the order they are declared, and logger_ is built from this sink,
  // so it must stay above logger_.
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<const Logger> logger_ = Logger::Create({}, sink_, {});
  HlsEnv hls_;
  const Uuid record_ = Uuid::NewRandom(), file_ = Uuid::NewRandom();
};
TempDir* PictureStepsTest::clips_ = nullptr;

TEST_F(PictureStepsTest, PreviewsArePublishedThenRegisteredInOrder) {
  auto first = CreatePreviews(Previews(), Context::Background(), 12s, {0.1, 0.5, 0.75}, p_, record_);
  ASSERT_TRUE(first) << first.error().message();

  const std::string prefix = "records/" + record_.str() + "/previews/generated";
  // The names are in byte order, "1080" before "360", to match the order in which Objects gives
  // its keys. Comparing the whole list also shows that nothing beyond these 3 × 4 pictures was
  // stored.
  std::vector<std::string> want_keys;
  for (int n : {1, 2, 3})
    for (const char* f : {"1080", "360", "720", "original"}) want_keys.push_back(fmt::format("{}/{}/{}.webp", prefix, n, f));
  std::vector<std::string> keys;
  const auto objects = repo_->Objects("records");
  for (const auto& [k, v] : objects) keys.push_back(k);
  EXPECT_EQ(keys, want_keys);

  const auto calls = PreviewCalls();
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i + 1);
    // "<preview id> <record id> GENERATED <json>"
    const std::string& arg = calls[i].arg;
    // The offsets follow from 36-character ids: the preview id fills 0 to 35, the record id 37 to
    // 72, "GENERATED " 74 to 83, and the JSON runs from 84 to the end.
    const std::string id = arg.substr(0, 36);
    EXPECT_EQ(arg.substr(37, 36), record_.str());
    EXPECT_EQ(arg.substr(74, 10), "GENERATED ");
    // CreatePreviews returns the id of the first preview, whatever the number of fractions.
    if (i == 0) {
      EXPECT_EQ(id, first->str());
    }
    // The text is kept beside the parsed document because parsing loses how a number was written,
    // which the aspect ratio check needs.
    const std::string text = arg.substr(84);
    const json doc = json::parse(text);
    const std::string dir = fmt::format("{}/{}/", prefix, i + 1);
    EXPECT_EQ(doc["file_path"], dir + "original.webp");
    EXPECT_EQ(doc["s3_id"], "records");
    EXPECT_EQ(doc["blur_hash"].get<std::string>().size(), 28u);
    EXPECT_EQ(doc["metadata"]["mime_type"], "image/webp");
    // 320 / 180 in its shortest exact form. The closing brace in the pattern proves that no digit
    // follows and that the ratio is the last field of the metadata.
    EXPECT_NE(text.find(R"("aspect_ratio":1.7777777777777777})"), std::string::npos) << text;
    // The recorded size must be that of the stored object, so a size taken before the final file
    // was written would show up here.
    EXPECT_EQ(doc["metadata"]["size"], objects.at(dir + "original.webp").size());
    for (const char* h : {"360", "720", "1080"}) {
      EXPECT_EQ(doc["derivatives"][h]["file_path"], dir + h + ".webp");
      EXPECT_EQ(doc["derivatives"][h]["size"], objects.at(dir + h + ".webp").size()) << h;
    }
  }
  // The frames at 1.2, 6 and 9 seconds, in whole seconds.
  for (const char* at : {"-ss 00:00:01 ", "-ss 00:00:06 ", "-ss 00:00:09 "}) EXPECT_TRUE(sink_->Has(at)) << at;
  EXPECT_EQ(FilesBelow(p_.generation_local_dir_path), std::vector<std::string>{});
}

TEST_F(PictureStepsTest, FrameTimesDropTheFraction) {
  // 9.5 s asks for 0.95, 4.75 and 7.125 s.
  ASSERT_TRUE(CreatePreviews(Previews(), Context::Background(), 9500ms, {0.1, 0.5, 0.75}, p_, record_));
  // Rounding would give 1 and 5 for the first two times; 7.125 gives 7 either way, so the first
  // two decide.
  for (const char* at : {"-ss 00:00:00 ", "-ss 00:00:04 ", "-ss 00:00:07 "}) EXPECT_TRUE(sink_->Has(at)) << at;
}

// An MPEG-TS without an index whose only key frame comes first: the fast
// seek lands past it and gives no picture, so each preview is taken again
// with the seek after the input.
TEST_F(PictureStepsTest, AGrabWithoutAPictureIsRetriedWithAnAccurateSeek) {
  const std::string ts = dir_.path() + "/long-gop.ts";
  // 12 s at 25 frames a second is 300 frames, fewer than the 600 that -g allows between key
  // frames, so the interval never forces a second one.
  CommandResult made = RunCommand(Context::Background(),
                                  "ffmpeg -v error -f lavfi -i testsrc2=size=320x180:rate=25 -t 12 -c:v libx264 "
                                  "-preset ultrafast -g 600 -f mpegts " + ShellQuote(ts));
  ASSERT_FALSE(made.err) << made.error_tail;
  UseSource(ts);
  auto first = CreatePreviews(Previews(), Context::Background(), 12s, {0.1, 0.5, 0.75}, p_, record_);
  ASSERT_TRUE(first) << first.error().message();
  // A failed first grab must not cost a preview: all three are still registered.
  EXPECT_EQ(PreviewCalls().size(), 3u);
  // The retry's seek follows the quoted input.
  for (const char* at : {"00:00:01", "00:00:06", "00:00:09"})
    EXPECT_TRUE(sink_->Has(fmt::format("' -ss {} -vf", at))) << at;
}

TEST_F(PictureStepsTest, PreviewFailuresRegisterAndUploadNothing) {
  struct Case {
    const char* name;
    std::vector<double> fractions;
    int xc;
    // Called with the bucket and the key of an upload. A default Error means no fault, so the
    // upload goes through.
    std::function<Error(const std::string&, const std::string&)> upload_fault;
    std::string want;  // error text prefix
  };
  // The fraction 5.0 of a 12 s source asks for 60 s, hence 00:01:00 in the expected text.
  const Case cases[] = {
      // Preview 2's frame lies past the end: neither grab writes anything,
      // and the error names the preview, not a local path.
      {"frame past the end in preview 2", {0.1, 5.0, 0.75}, kBlurHashX, nullptr,
       "preview 2: no picture at 00:01:00: the source has no video frame there"},
      {"0 blur hash components", {0.1, 0.5, 0.75}, 0, nullptr, "blurhash encode error: "},
      {"upload failure", {0.1, 0.5, 0.75}, kBlurHashX,
       [](const std::string&, const std::string& k) {
         return k.ends_with("/2/720.webp") ? Error::New("connection refused") : Error();
       },
       "S3 error: "},
      {"no fractions", {}, kBlurHashX, nullptr, "no_generated_preview"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case starts the upload count at zero again, and hls_.repo must then
    // follow it.
    repo_ = std::make_shared<testing::FakeS3Repository>();
    repo_->upload_fault = c.upload_fault;
    hls_.repo = repo_.get();
    auto id = CreatePreviews(Previews(c.xc), Context::Background(), 12s, c.fractions, p_, record_);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().Contains(c.want)) << id.error().message();
    // Two cases fail only at preview 2, so zero calls shows that no preview is registered until
    // the pictures of all of them are made and uploaded.
    EXPECT_EQ(PreviewCalls().size(), 0u);
    // In the upload failure case other pictures may have been stored before the faulty key came
    // up, so its count is left open.
    if (!c.upload_fault) {
      EXPECT_EQ(repo_->Uploads().size(), 0u);
    }
    std::filesystem::remove_all(p_.generation_local_dir_path);  // the pipeline's clean-up
  }
  repo_->upload_fault = nullptr;

  // A registration that fails keeps those before it.
  int n = 0;
  // The && keeps other methods from raising n, so exactly the second CreatePreview fails.
  orvo_->fault = [&](const std::string& m) {
    return m == "CreatePreview" && ++n == 2 ? Error::New("rpc error: code = Unavailable") : Error();
  };
  auto id = CreatePreviews(Previews(), Context::Background(), 12s, {0.1, 0.5, 0.75}, p_, record_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "rpc error: code = Unavailable");
  // One success and one failure are recorded; the third preview is not tried after the error.
  EXPECT_EQ(PreviewCalls().size(), 2u);
}

TEST_F(PictureStepsTest, SpritesPublishSheetsAndTrackAndLeaveNothingLocal) {
  struct Case {
    double seconds;
    long want_thumbnails;
  };
  // 12 s gives 6 thumbnails on one sheet; 90 s gives 45 on three sheets.
  for (const Case c : {Case{12, 6}, Case{90, 45}}) {
    SCOPED_TRACE(c.seconds);
    repo_ = std::make_shared<testing::FakeS3Repository>();
    hls_.repo = repo_.get();
    // The picture is 160x90, the size of one cell in the track's xywh fragments.
    auto clip = testing::Seconds(c.seconds, 160, 90);
    clip.audio = false;
    testing::MakeClip(dir_.path() + "/long.mp4", clip);
    UseSource(dir_.path() + "/long.mp4");

    auto prefix = CreateSprites(Sprites(), Context::Background(), std::chrono::seconds(static_cast<long>(c.seconds)),
                                p_, record_, file_);
    ASSERT_TRUE(prefix) << prefix.error().message();
    EXPECT_EQ(*prefix, "records/" + record_.str() + "/sprites/" + file_.str());

    const auto objects = repo_->Objects("records");
    // Rounds up to whole sheets of 20 cells: (6 + 19) / 20 = 1 and (45 + 19) / 20 = 3.
    const long sheets = (c.want_thumbnails + 19) / 20;
    // The extra object is the WebVTT track; the thumbnails themselves must not be published.
    ASSERT_EQ(objects.size(), static_cast<size_t>(sheets) + 1);
    // Both durations are below 180 s, so the period is 2 s.
    EXPECT_EQ(objects.at(*prefix + "/webvtt.vtt"), WebVttTrack(c.want_thumbnails, 2));
    for (long j = 0; j < sheets; ++j) {
      const std::string key = fmt::format("{}/sprite-{}.webp", *prefix, j);
      ASSERT_TRUE(objects.count(key)) << key;
      const std::string local = dir_.path() + "/sheet.webp";
      // The tools need a file, so the object is written out, outside hls/ so that the check for
      // leftovers does not see it. The temporary stream closes at the end of the statement, before
      // the tools read.
      std::ofstream(local, std::ios::binary) << objects.at(key);
      // The && lets identify print the width only once dwebp has decoded the whole sheet.
      CommandResult r = RunCommand(Context::Background(), "dwebp -quiet " + local + " -ppm -o /dev/null && identify -format %w " + local);
      EXPECT_FALSE(r.err) << key;
      // Five columns of 160 pixels. The last of the three sheets holds 45 - 40 = 5 thumbnails,
      // just one row, and is as wide as the others.
      EXPECT_EQ(r.output, "800") << key;
    }
    EXPECT_EQ(FilesBelow(dir_.path() + "/hls"), std::vector<std::string>{});
  }
}

TEST_F(PictureStepsTest, SpriteFailuresLogTheirStepAndRemoveBothDirectories) {
  struct Case {
    const char* name;
    std::string source;  // content of the local source
    std::function<Error(const std::string&, const std::string&)> upload_fault;
    std::string want_log;
  };
  const Case cases[] = {
      {"corrupt source", std::string(5000, 'x'), nullptr, "ThumbnailsCommand error: exit status"},
      {"zero-byte source", "", nullptr, "ThumbnailsCommand error: exit status"},
      {"upload failure", testing::ReadFile(clips_->path() + "/clip.mp4"),
       [](const std::string&, const std::string& k) {
         // Only the track fails, so the sheets have been made by then and the clean-up has real
         // files to remove.
         return k.ends_with(".vtt") ? Error::New("connection refused") : Error();
       },
       "saveConvertedFilesToS3 save sprites error: S3 error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating replaces the clip, or the source of the case before, so the zero-byte case really
    // leaves an empty file.
    std::ofstream(p_.record_local_path, std::ios::binary | std::ios::trunc) << c.source;
    repo_->upload_fault = c.upload_fault;
    auto prefix = CreateSprites(Sprites(), Context::Background(), 12s, p_, record_, file_);
    ASSERT_FALSE(prefix);
    EXPECT_TRUE(sink_->Has(c.want_log)) << c.want_log;
    EXPECT_EQ(FilesBelow(dir_.path() + "/hls"), std::vector<std::string>{});
    // The thumbnails directory itself has to be gone, even if it is empty.
    EXPECT_FALSE(std::filesystem::exists(p_.generation_local_dir_path + "/records/" + record_.str() + "/thumbnails/" +
                                         file_.str()));
  }
}

}  // namespace
}  // namespace castrel
