// The convert task end to end with the real encoder, over in-process peers
// and repository: statuses, documents, object layout, failures, clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "media/ffmpeg.h"
#include "test_support/media_fixtures.h"
#include "conversion/pictures.h"
#include "test_support/profiles.h"
#include "conversion/sprites.h"
#include "runtime/castrel_service.h"
#include "runtime/processor_table.h"
#include "test_support/log_capture.h"
#include "test_support/fake_orvo_api.h"
#include "test_support/fake_peers.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using testing::FilesBelow;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeS3Repository;
using testing::TempDir;

using LinesSink = testing::CaptureSink;



// Renders the rendition statuses on one line, in the order of kRenditionStatusKeys, so a whole
// document compares as a single string. A key the document lacks shows as "-" and an entry without
// a status as "?": {"360":{"status":"done"}} gives "360=done 480=- 720=- 1080=-".
std::string Statuses(const json& doc) {
  std::string s;
  for (const auto& [profile, key] : kRenditionStatusKeys) {
    const std::string k(key);
    s += (s.empty() ? "" : " ") + k + "=" + (doc.contains(k) ? doc[k].value("status", "?") : "-");
  }
  return s;
}

// Fixture that holds the fakes, the configuration and the ids of the record last made. Service()
// hands over the fakes as they stand at that moment and Task() registers its record in the current
// orvo_, so a test that replaces a fake or edits cfg_ does so before calling either.
class ConvertTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartImageLibrary(ImageLimitsFor({}, 2));
    // Encoded once for the whole suite and then read by each test that needs a good source; a raw
    // static pointer because the suite hooks are static and delete it themselves.
    clip_dir_ = new TempDir;
    testing::MakeClip(clip_dir_->path() + "/clip.mp4", testing::Seconds(12, 320, 180));
  }
  static void TearDownTestSuite() { delete clip_dir_; }
  static std::string Clip() { return testing::ReadFile(clip_dir_->path() + "/clip.mp4"); }

  void SetUp() override {
    auto cfg = std::make_shared<Config>();
    Application& app = cfg->application;
    app.working_directory = dir_.path() + "/work";
    app.records_s3_id = "records";
    // The upload faults set by the tests below fail on each matching call, so they outlast both
    // attempts.
    app.save_attempts = 2;
    app.allow_parallel_upload = true;
    app.max_threads_count = 2;
    app.blur_hash_x_component = 4;
    app.blur_hash_y_component = 3;
    // The ladder keeps the usual names but has tiny frames, which keeps the encodes short: for a
    // landscape source 360p is 160x90 and 1080p is 320x180.
    app.resolutions = testing::SmallRenditions();
    cfg_ = cfg;
    repo_ = std::make_shared<FakeS3Repository>();
    orvo_ = std::make_shared<testing::FakeOrvoAPI>();
    tasks_ = std::make_shared<testing::FakeTaskService>();
    cgfs_ = std::make_shared<testing::FakeCgfsTool>();
    capi_ = std::make_shared<testing::FakeApiClients>();
  }

  // Runs tasks as the task loop does, over the processors start-up builds.
  class Runner {
   public:
    Runner(std::shared_ptr<CastrelService> svc, std::shared_ptr<testing::FakeTaskService> tasks)
        : svc_(std::move(svc)), tasks_(std::move(tasks)) {}
    // The task's reported outcome.
    Error Run(const CustomTask& task) {
      // RunTask hands back no result here. The outcome is looked up by task id straight
      // afterwards, so it must have been reported by the time RunTask returns.
      svc_->RunTask(task);
      auto outcome = tasks_->outcome(task.id);
      if (!outcome) return Error::New("no status was reported");
      // An empty outcome text means success and becomes an Error that tests false; other text
      // becomes the error's message. No outcome at all is treated as an error above, so a task
      // that never reports cannot pass for a success.
      return outcome->empty() ? Error() : Error::New(*outcome);
    }
    std::string Root(const CustomTask& task) const { return svc_->TaskRoot(task.id); }

   private:
    std::shared_ptr<CastrelService> svc_;
    std::shared_ptr<testing::FakeTaskService> tasks_;
  };

  // Builds the service and its processors over the current fakes. The Runner gets the same tasks_
  // as the service, since that is where it reads the outcome.
  std::shared_ptr<Runner> Service() {
    ServicePorts ports;
    ports.s3_repository = repo_;
    ports.orvo_api = orvo_;
    ports.task_service = tasks_;
    ports.cfgs_tool = cgfs_;
    ports.capi = capi_;
    auto logger = Logger::Create({}, sink_, {});
    auto svc = NewCastrelService(cfg_, tasks_, NewProcessorTable(cfg_, ports, logger, nullptr), logger, nullptr);
    return std::make_shared<Runner>(svc, tasks_);
  }

  // A task converting `key` from the "uploads" store, with its record.
  CustomTask Task(const std::string& key, const std::string& source = "upload") {
    // Overwrites the ids of the previous call, so after two calls record_id_ and file_id_ name the
    // second record only. Tests that derive keys from them call Task() first, and it is not to be
    // called from two threads at once.
    record_id_ = Uuid::NewRandom();
    file_id_ = Uuid::NewRandom();
    Record r;
    r.id = record_id_.str();
    RecordFile f;
    f.id = file_id_;
    f.record_id = record_id_;
    // Copied from the member at this point: a test that wants other file data changes file_data_
    // before the call.
    f.file_data = file_data_;
    orvo_->AddRecord(r, f);
    ConvertTaskMetadata m;
    m.record_id = record_id_;
    m.record_file_id = file_id_;
    // No record is registered under this id; it only fills the metadata.
    m.source_record_id = Uuid::NewRandom();
    m.source = source;
    m.s3_data = {"uploads", key};
    CustomTask t;
    t.id = Uuid::NewRandom();
    t.record_id = record_id_;
    t.initiator_user_id = Uuid::NewRandom();
    t.tenant_organization_id = Uuid::NewRandom();
    t.task_type = std::string(kConvertTask);
    t.metadata = ToJson(m);
    return t;
  }

  // Ordered from the smallest rendition to the largest. Tests rely on it: element 0 is 360p, the
  // one published first, and the last is 1080p.
  std::vector<Resolution> AllProfiles() const { return cfg_->application.resolutions.ladder; }

  // Compares against an empty list rather than testing for emptiness, so a failure prints the
  // paths left behind.
  void ExpectNoLocalFiles() {
    EXPECT_EQ(FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
  }

  static TempDir* clip_dir_;
  TempDir dir_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<FakeS3Repository> repo_;
  std::shared_ptr<testing::FakeOrvoAPI> orvo_;
  std::shared_ptr<testing::FakeTaskService> tasks_;
  std::shared_ptr<testing::FakeCgfsTool> cgfs_;
  std::shared_ptr<testing::FakeApiClients> capi_;
  // Made once per test and shared by each service the test builds, so it gathers the lines of all
  // of that test's runs.
  std::shared_ptr<LinesSink> sink_ = std::make_shared<LinesSink>();
  Uuid record_id_, file_id_;
  // The record file data of the next Task.
  std::string file_data_ = R"({"s3_id":"uploads","metadata":{"file_name":"video.mp4","mime_type":"video/mp4"}})";
};
TempDir* ConvertTaskTest::clip_dir_ = nullptr;

TEST_F(ConvertTaskTest, PublishesThePackageWithStatusesInOrder) {
  // Both upload modes must give the same objects, documents and calls. The fakes are replaced in
  // each round because the checks count calls and documents from zero.
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "parallel upload" : "upload after each build");
    cfg_->application.allow_parallel_upload = parallel;
    cfg_->application.speech_to_text_enabled = true;
    repo_ = std::make_shared<FakeS3Repository>();
    orvo_ = std::make_shared<testing::FakeOrvoAPI>();
    tasks_ = std::make_shared<testing::FakeTaskService>();
    repo_->Put("uploads", "rec/ab/video.mp4", Clip());
    auto svc = Service();
    const CustomTask task = Task("rec/ab/video.mp4");

    // When 360p is marked done, its package is already stored and the larger
    // renditions have not started.
    bool checked = false;
    // The fault hook serves as an observation point: it looks at the stores in the middle of the
    // run and returns an empty Error, which lets the call go on. The prefix matches only a
    // document whose first key is 360 with its status done.
    orvo_->fault = [&](const std::string& method) {
      const auto docs = orvo_->Documents();
      if (method != "UpdateRecordFileData" || docs.empty() || !docs.back().starts_with(R"({"360":{"status":"done")"))
        return Error();
      // The final document has 360p done as well, but by then the larger renditions exist and the
      // checks below would fail. The flag limits them to the first match.
      if (checked) return Error();
      checked = true;
      // `auto` takes a copy, so looking up a missing key with [] adds an empty entry to the copy
      // alone, and the comparison fails with readable text.
      auto objects = repo_->Objects("records");
      EXPECT_EQ(objects["rec/ab/master_playlist.m3u8"], MasterPlaylistText({AllProfiles()[0]}));
      EXPECT_TRUE(objects.count("rec/ab/360p_record.m3u8"));
      EXPECT_TRUE(objects.count("rec/ab/360p/000000.ts"));
      EXPECT_TRUE(objects.count("rec/ab/360p/000001.ts"));
      // The missing local output directory stands for an encode that has not begun.
      EXPECT_FALSE(std::filesystem::exists(svc->Root(task) + "/hls/rec/ab/480p"));
      return Error();
    };

    Error err = svc->Run(task);
    ASSERT_FALSE(err) << err.message();
    // Without this the test would pass even if the hook never met a matching document and checked
    // nothing.
    EXPECT_TRUE(checked);

    auto objects = repo_->Objects("records");
    EXPECT_EQ(objects["rec/ab/master_playlist.m3u8"], MasterPlaylistText(AllProfiles()));
    // Adds up the bytes of the objects under rec/ab/ in the "records" store. The source lies in
    // "uploads" and is therefore not counted. The total must equal both the size in the last
    // document and the one sent by UpdateSize.
    long long size = 0;
    for (const auto& r : AllProfiles()) {
      EXPECT_TRUE(objects.count("rec/ab/" + r.Name() + "_record.m3u8")) << r.Name();
      EXPECT_TRUE(objects.count("rec/ab/" + r.Name() + "/000000.ts")) << r.Name();
      EXPECT_TRUE(objects.count("rec/ab/" + r.Name() + "/000001.ts")) << r.Name();
    }
    // The package under the source's directory; previews and sprites under
    // the record, outside the size.
    const std::string previews = "records/" + record_id_.str() + "/previews/generated/";
    const std::string sprites = "records/" + record_id_.str() + "/sprites/" + file_id_.str();
    for (const auto& [k, v] : objects) {
      if (k.starts_with("rec/ab/")) size += static_cast<long long>(v.size());
      else EXPECT_TRUE(k.starts_with(previews) || k.starts_with(sprites + "/")) << k;
    }
    // Three previews in four sizes each, 12 objects in all.
    for (int n : {1, 2, 3})
      for (const char* f : {"original", "1080", "720", "360"})
        EXPECT_TRUE(objects.count(fmt::format("{}{}/{}.webp", previews, n, f))) << n << " " << f;
    // 12 s at one thumbnail every 2 s: one sheet.
    EXPECT_EQ(objects[sprites + "/webvtt.vtt"], WebVttTrack(6, 2));
    EXPECT_TRUE(objects.count(sprites + "/sprite-0.webp"));

    const auto docs = orvo_->Documents();
    // Fatal, because the lines below index the documents up to 4.
    ASSERT_EQ(docs.size(), 5u);
    std::vector<std::string> statuses;
    for (const auto& d : docs) statuses.push_back(Statuses(json::parse(d)));
    // The sprites reach the document once 360p is done.
    EXPECT_EQ(statuses, (std::vector<std::string>{
                            "360=in_progress 480=pending 720=pending 1080=pending", "360=- 480=- 720=- 1080=-",
                            "360=done 480=in_progress 720=in_progress 1080=in_progress", "360=- 480=- 720=- 1080=-",
                            "360=done 480=done 720=done 1080=done"}));
    const json first = json::parse(docs[0]);
    EXPECT_EQ(first["source_s3_id"], "uploads");
    EXPECT_EQ(first["source_file_path"], "rec/ab/video.mp4");
    EXPECT_EQ(first["s3_id"], "records");
    EXPECT_EQ(first["path"], "rec/ab");
    EXPECT_EQ(json::parse(docs[1])["metadata"]["duration"], 12);
    // Compared as text, which also shows that the update holds no other key.
    EXPECT_EQ(docs[3], R"({"sprites":")" + sprites + R"("})");
    EXPECT_EQ(json::parse(docs[4])["sprites"], sprites);
    const json last = json::parse(docs[4]);
    EXPECT_EQ(last["metadata"]["size"], size);
    EXPECT_EQ(last["metadata"]["duration"], 12);
    EXPECT_EQ(last["metadata"]["file_name"], "video.mp4");

    std::vector<std::string> sizes, dirs, preview_ids, metas;
    for (const auto& c : orvo_->Calls()) {
      // The argument starts with the preview's id; a UUID in text form is 32 hex digits and 4
      // hyphens, 36 characters.
      if (c.method == "CreatePreview") preview_ids.push_back(c.arg.substr(0, 36));
      if (c.method == "UpdateRecordMeta") metas.push_back(c.arg);
      if (c.method == "UpdateSize") sizes.push_back(c.arg);
      if (c.method == "UpdateS3DirPath") dirs.push_back(c.arg);
    }
    EXPECT_EQ(sizes, std::vector<std::string>{std::to_string(size)});
    // The same directory is written twice in the course of one run.
    EXPECT_EQ(dirs, (std::vector<std::string>{"rec/ab", "rec/ab"}));
    // The record's preview is the first of the three registered.
    ASSERT_EQ(preview_ids.size(), 3u);
    // The argument is the record id, the preview id, the duration and the sprites key, separated
    // by spaces.
    EXPECT_EQ(metas, std::vector<std::string>{record_id_.str() + " " + preview_ids[0] + " 12s " + sprites});

    auto created = tasks_->created();
    // The follow-up task comes from speech_to_text_enabled, set at the top of the loop, and it
    // points at the source object, not at the published package.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created.back().type, "convert_audio_to_speech_to_text_task");
    EXPECT_EQ(created.back().status, "job_ready");
    EXPECT_EQ(json::parse(created.back().metadata)["s3_data"]["path"], "rec/ab/video.mp4");
    // The task id in the text ties the line to this round, since the sink is shared by both.
    EXPECT_TRUE(sink_->Has("Start to process task with id " + task.id.str()));
    ExpectNoLocalFiles();
    // The hook refers to locals of this loop body, while the fake lives on in the fixture, so it
    // is detached before they go out of scope.
    orvo_->fault = nullptr;
  }
}

// Nothing that decodes the whole source stands before the 360p rendition:
// when the record meta names the package, its previews are registered but
// no thumbnail has been made; the sprites follow, under the key the record
// meta named, and reach the document after 360p is done.
TEST_F(ConvertTaskTest, RecordIsPlayableBeforeAnyThumbnailIsMade) {
  repo_->Put("uploads", "rec/fp/video.mp4", Clip());
  auto svc = Service();
  const CustomTask task = Task("rec/fp/video.mp4");
  const std::string sprites = "records/" + record_id_.str() + "/sprites/" + file_id_.str();
  // The starting values are ones the checks below reject (-1 is not 3, true is not false, 1 is not
  // 0), so the test fails if UpdateRecordMeta is never called.
  int previews_at_meta = -1;
  bool thumbnails_at_meta = true;
  size_t sprite_objects_at_meta = 1;
  orvo_->fault = [&](const std::string& method) {
    if (method != "UpdateRecordMeta") return Error();
    thumbnails_at_meta = sink_->Has("thumbnailsCommand: ");
    previews_at_meta = 0;
    // Adds the comparison's bool, 0 or 1, which counts the matching calls.
    for (const auto& c : orvo_->Calls()) previews_at_meta += c.method == "CreatePreview";
    sprite_objects_at_meta = 0;
    for (const auto& [key, content] : repo_->Objects("records")) sprite_objects_at_meta += key.starts_with(sprites);
    return Error();
  };
  Error err = svc->Run(task);
  // Detached before the fatal check, which may return early and leave the hook with references to
  // dead locals.
  orvo_->fault = nullptr;
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(thumbnails_at_meta);
  EXPECT_EQ(sprite_objects_at_meta, 0u);
  EXPECT_EQ(previews_at_meta, 3);
  EXPECT_TRUE(sink_->Has("thumbnailsCommand: "));
  EXPECT_TRUE(repo_->Objects("records").count(sprites + "/webvtt.vtt"));

  // Reduces the call log to the three events whose order matters; other calls are passed over.
  std::vector<std::string> order;
  for (const auto& c : orvo_->Calls()) {
    // The sprites key is the last field of the argument, so it is the text after the final space.
    if (c.method == "UpdateRecordMeta") order.push_back("meta " + c.arg.substr(c.arg.rfind(' ') + 1));
    // 480p still being in progress singles out the document written right after 360p; the final
    // one has 360p done too, but 480p is done by then.
    if (c.method == "UpdateRecordFileData" && c.arg.find(R"("360":{"status":"done")") != std::string::npos &&
        c.arg.find(R"("480":{"status":"in_progress")") != std::string::npos)
      order.push_back("360 done");
    // With the opening brace in the pattern, only an object that begins with the sprites key
    // matches: the partial update, not a fuller document that also carries sprites.
    if (c.method == "UpdateRecordFileData" && c.arg.find(R"({"sprites":)") != std::string::npos)
      order.push_back("sprites");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"meta " + sprites, "360 done", "sprites"}));
  ExpectNoLocalFiles();
}

// The source's shape reaches every step that builds a command: a portrait
// phone clip with a subtitle track and telephone-rate sound publishes
// portrait renditions named so in the master playlist, no subtitle files,
// and 44.1 kHz sound; an anamorphic interlaced clip gets previews in its
// display shape.
TEST_F(ConvertTaskTest, SourceShapeReachesRenditionsPlaylistAndPictures) {
  TempDir made;
  made.Write("subs.srt", "1\n00:00:00,000 --> 00:00:02,000\nhello\n\n");
  struct Case {
    const char* key;
    std::string make;  // ffmpeg arguments before the output path
    // One entry per rung of the ladder, in the order of AllProfiles().
    std::vector<std::string> resolutions;
    std::string picture;  // width,height of the 1080p rendition's frames
    int sample_rate;
    double aspect_ratio;
  };
  // The portrait source is 90x160, so the rungs have width and height swapped, and its previews
  // are close to 9:16 (202/360 is 0.561). The second stores 720x576 with a pixel shape of 64/45:
  // shown, it is 1024x576, or 16:9, which the playlist and the previews must give (640/360). Its
  // frames keep the stored 5:4, so a height of 180 gives a width of 225, expected as the even 226.
  // The tolerance of 0.01 easily tells 1.78 from 1.25.
  const Case cases[] = {
      {"rec/ph/video.mkv",
       "-f lavfi -i testsrc2=size=90x160:rate=30 -f lavfi -i sine=sample_rate=8000 -i " +
           ShellQuote(made.path() + "/subs.srt") +
           " -t 2 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -c:s srt",
       {"90x160", "108x192", "144x256", "180x320"}, "180,320", 44100, 202.0 / 360},
      {"rec/dv/video.mp4",
       "-f lavfi -i testsrc2=size=720x576:rate=50 -f lavfi -i sine -t 2 "
       "-vf tinterlace=interleave_top,fieldorder=tff,setsar=64/45 -c:v libx264 -preset ultrafast "
       "-flags +ildct+ilme -x264opts tff=1 -pix_fmt yuv420p -c:a aac",
       // Renditions keep their stored pixels and their pixel shape, as before.
       {"160x90", "192x108", "256x144", "320x180"}, "226,180", 44100, 640.0 / 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string source = made.path() + "/" + BasePath(c.key);
    CommandResult r = RunCommand(Context::Background(), "ffmpeg -y -v error " + c.make + " " + ShellQuote(source));
    ASSERT_FALSE(r.err) << r.error_tail;
    // A fresh fake per case, so that the count of three previews starts from zero. The repository
    // is kept, which is why the object checks below filter by directory.
    orvo_ = std::make_shared<testing::FakeOrvoAPI>();
    repo_->Put("uploads", c.key, testing::ReadFile(source));
    Error err = Service()->Run(Task(c.key));
    ASSERT_FALSE(err) << err.message();

    const std::string dir = DirPath(c.key) + "/";
    auto objects = repo_->Objects("records");
    const std::string playlist = objects[dir + "master_playlist.m3u8"];
    for (size_t i = 0; i < AllProfiles().size(); ++i)
      EXPECT_NE(playlist.find("RESOLUTION=" + c.resolutions[i] + ",NAME=" + AllProfiles()[i].Name() + "\n"),
                std::string::npos)
          << playlist;
    // A list of what may stand in the package directory, so a subtitle playlist or segment of any
    // name fails the test.
    for (const auto& [k, v] : objects)
      if (k.starts_with(dir)) EXPECT_TRUE(k.ends_with(".ts") || k.ends_with("_record.m3u8") ||
                                          k == dir + "master_playlist.m3u8" || k == c.key) << k;
    const std::string segment = made.Write("segment.ts", objects[dir + "1080p/000000.ts"]);
    // Two probes in one command: the first prints "width,height", the second the sample rate on a
    // line of its own. The size is read from the first line and the rate is searched for between
    // newlines, so a value that merely contains 44100 does not match.
    CommandResult probe = RunCommand(Context::Background(),
                                     "ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                     "-of csv=p=0 " + ShellQuote(segment) + "; ffprobe -v error -select_streams a:0 "
                                     "-show_entries stream=sample_rate -of csv=p=0 " + ShellQuote(segment));
    EXPECT_EQ(probe.output.substr(0, probe.output.find('\n')), c.picture);
    EXPECT_NE(probe.output.find("\n" + std::to_string(c.sample_rate) + "\n"), std::string::npos) << probe.output;
    int previews = 0;
    for (const auto& call : orvo_->Calls()) {
      if (call.method != "CreatePreview") continue;
      ++previews;
      // The preview's JSON follows other text in the argument, so parsing starts at the first
      // brace.
      const json doc = json::parse(call.arg.substr(call.arg.find('{')));
      EXPECT_NEAR(doc["metadata"]["aspect_ratio"].get<double>(), c.aspect_ratio, 0.01);
    }
    EXPECT_EQ(previews, 3);
    ExpectNoLocalFiles();
  }
}

// The key reaches every command as one argument: the source converts, and
// none of the text in it runs.
TEST_F(ConvertTaskTest, KeyWithShellMetacharactersConvertsAndRunsNothing) {
  const std::string marker = dir_.path() + "/ran";
  // The single quote would end a single-quoted argument, and either substitution would create the
  // marker if a shell evaluated it. The marker's path has slashes of its own, so the key is nested
  // deeper than it looks and its directory is cut at the last slash.
  const std::string key = "rec/it's $(touch " + marker + ") `touch " + marker + "`; \"q\" & a b|c/50%.mp4";
  repo_->Put("uploads", key, Clip());
  Error err = Service()->Run(Task(key));
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(std::filesystem::exists(marker));
  const std::string dir = key.substr(0, key.rfind('/'));
  auto objects = repo_->Objects("records");
  EXPECT_TRUE(objects.count(dir + "/360p/000000.ts"));
  EXPECT_TRUE(objects.count(dir + "/master_playlist.m3u8"));
  EXPECT_TRUE(objects.count(dir + "/1080p/000000.ts"));
  ExpectNoLocalFiles();
}

// One service runs all the cases in turn, so anything a failed task leaves behind, in memory or on
// disk, would show in the ones after it.
TEST_F(ConvertTaskTest, FailuresReportTheirTextCleanUpAndTheNextTaskRuns) {
  auto svc = Service();
  const std::string work = cfg_->application.working_directory;
  const std::string clip = Clip();
  testing::MakeClip(dir_.path() + "/silent.mp4", [] {
    auto c = testing::Seconds(3);
    c.audio = false;
    return c;
  }());
  testing::MakeClip(dir_.path() + "/novideo.mp4", [] {
    auto c = testing::Seconds(3);
    c.video = false;
    return c;
  }());

  // An absent content and an empty one are different cases: with the first nothing is stored under
  // the key, with the second a zero-byte object is.
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> content;  // absent: no such object
    std::string want_error;              // "" = success
    std::string want_log;
    const char* file_data = nullptr;     // the record's, when not the usual one
  };
  // The case with unreadable file data also has an empty source, so it ends like the zero-byte
  // one; what it adds is the log line. The NUL key is built with its length, 11, because a string
  // made from a plain literal would stop at the NUL and be empty.
  const Case cases[] = {
      {"missing object", "rec/m1/video.mp4", std::nullopt, "S3 error: The specified key does not exist.",
       "download record with err: S3 error: The specified key does not exist."},
      {"zero-byte object", "rec/m2/video.mp4", "", "exit status 1",
       "get duration after decryption with err: exit status 1"},
      // The record file data the video API holds does not decode: the task
      // goes on with what does, and says so.
      {"unreadable file data", "rec/m8/video.mp4", "", "exit status 1",
       "read in part: json: cannot unmarshal into field",
       R"({"s3_id":"uploads","metadata":[1]})"},
      {"corrupt object", "rec/m3/video.mp4", std::string(100000, '\x5a'), "exit status 1",
       "get duration after decryption with err: exit status 1"},
      {"truncated object", "rec/m4/video.mp4", clip.substr(0, clip.size() / 2), "exit status 1",
       "get duration after decryption with err: exit status 1"},
      {"audio-less source converts", "rec/m5/video.mp4", testing::ReadFile(dir_.path() + "/silent.mp4"), "", ""},
      // Not audio by its name, but by what it holds: a still-picture video.
      {"video-less source converts as audio", "rec/m6/video.mp4", testing::ReadFile(dir_.path() + "/novideo.mp4"),
       "", ""},
      {"dot-dot key", "rec/../../escape/video.mp4", clip, "must not contain", ""},
      // Its local directory would end at the NUL: the records tree itself.
      {"NUL in the key", std::string("\0/video.mp4", 11), clip, "must not contain control characters", ""},
      {"key naming a directory", "rec/m7/", std::nullopt, "must name a file inside a directory", ""},
  };
  // A file that belongs to no task. Expecting exactly this one after each case catches both
  // leftovers and a clean-up that removes more than the task's own directory.
  std::filesystem::create_directories(work + "/records");
  std::ofstream(work + "/records/sentinel") << "keep";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) repo_->Put("uploads", c.key, *c.content);
    const size_t calls_before = orvo_->Calls().size();
    // Task() copies file_data_ into the record, so the member is changed only around that call and
    // the later cases get the usual data again.
    const std::string usual = file_data_;
    if (c.file_data) file_data_ = c.file_data;
    const CustomTask task = Task(c.key);
    file_data_ = usual;
    Error err = svc->Run(task);
    // Success needs a branch of its own: searching for an empty string succeeds in any message, so
    // the check below would accept every error.
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(err.message().find(c.want_error) != std::string::npos) << err.message();
    }
    if (!c.want_log.empty()) {
      EXPECT_TRUE(sink_->Has(c.want_log)) << c.want_log;
    }
    // Such keys are refused before the video API is called at all.
    if (std::string(c.name) == "dot-dot key" || std::string(c.name) == "NUL in the key") {
      EXPECT_EQ(orvo_->Calls().size(), calls_before);
    }
    EXPECT_EQ(FilesBelow(work), std::vector<std::string>{work + "/records/sentinel"});
  }
  // Joined to the working directory, "rec/../../escape" would land here: the first ".." undoes
  // "rec", the second leaves "work".
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape"));

  // A failing write of the video API is the task's error.
  repo_->Put("uploads", "rec/w/video.mp4", clip);
  // Fails this one method and lets the others through. The message reaches the task's outcome
  // unchanged, while the log puts the failed step in front of it.
  orvo_->fault = [](const std::string& m) {
    return m == "UpdateS3DirPath" ? Error::New("rpc error: code = Unavailable desc = down") : Error();
  };
  Error err = svc->Run(Task("rec/w/video.mp4"));
  EXPECT_EQ(err.message(), "rpc error: code = Unavailable desc = down");
  EXPECT_TRUE(sink_->Has("update s3 dir path with err: rpc error: code = Unavailable desc = down"));
  orvo_->fault = nullptr;

  // A preview upload that keeps failing registers no preview and ends the
  // task before the record is playable.
  repo_->upload_fault = [](const std::string&, const std::string& key) {
    return key.find("/previews/") != std::string::npos ? Error::New("connection refused") : Error();
  };
  // The API fake is shared with the runs above, so only calls from this index on belong to this
  // run.
  const size_t calls_before = orvo_->Calls().size();
  err = svc->Run(Task("rec/w/video.mp4"));
  EXPECT_EQ(err.message(), "S3 error: S3 error: connection refused");
  EXPECT_TRUE(sink_->Has("create previews with err: S3 error: S3 error: connection refused"));
  for (size_t i = calls_before; i < orvo_->Calls().size(); ++i)
    EXPECT_NE(orvo_->Calls()[i].method, "CreatePreview");
  for (size_t i = calls_before; i < orvo_->Calls().size(); ++i)
    EXPECT_NE(orvo_->Calls()[i].method, "UpdateRecordMeta");
  // Covers the run before as well, since both used the same key and repository: neither got as far
  // as storing the master playlist.
  EXPECT_FALSE(repo_->Objects("records").count("rec/w/master_playlist.m3u8"));

  // An upload that keeps failing ends the 360p publication.
  repo_->upload_fault = [](const std::string&, const std::string& key) {
    return key.ends_with("master_playlist.m3u8") ? Error::New("connection refused") : Error();
  };
  err = svc->Run(Task("rec/w/video.mp4"));
  EXPECT_EQ(err.message(), "S3 error: S3 error: connection refused");
  repo_->upload_fault = nullptr;

  // The service is unharmed: the next task converts.
  err = svc->Run(Task("rec/w/video.mp4"));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(FilesBelow(work), std::vector<std::string>{work + "/records/sentinel"});
}

// Before the 360p encode stands one probe of the source (its duration, the
// frame-size check and the shape all read it), and the previews' frames are
// grabbed while that encode runs. Tools first on PATH note each run; a grab
// waits for the 360p run to have started, and fails after a minute without.
TEST_F(ConvertTaskTest, OneProbeStandsBeforeThe360pEncodeAndTheGrabsRunBesideIt) {
  TempDir tools;
  // `runs` is the log, with one line per event; `encoding` is a flag file whose existence tells
  // the grabs that the 360p encode has started.
  const std::string runs = tools.path() + "/runs", encoding = tools.path() + "/encoding";
  // Resolved before PATH changes, so the scripts run the real tools by full path and do not find
  // themselves again.
  const std::string ffmpeg = FindProgramOnPath("ffmpeg"), ffprobe = FindProgramOnPath("ffprobe");
  ASSERT_FALSE(ffmpeg.empty() || ffprobe.empty());
  const std::string probe_shim = tools.Write(
      "ffprobe", fmt::format("#!/bin/sh\necho probe >> {}\nexec {} \"$@\"\n", ShellQuote(runs), ShellQuote(ffprobe)));
  // The 360p encode is recognised by its playlist name, a grab by its single-frame option;
  // anything else is logged as "other". The encode ends with its own exit, keeping the real
  // encoder's status across the wait, so only the other two branches reach the final exec. Both
  // waits give up after 1200 sleeps of 0.05 s, one minute: a grab then fails, while the encode
  // just ends and leaves the verdict to the order of the log.
  const std::string encoder_shim = tools.Write(
      "ffmpeg", fmt::format("#!/bin/sh\n"
                            "case \"$*\" in\n"
                            // The encode runs, then waits for the three grabs before
                            // it ends: grabs made beside it come before "encode-end",
                            // grabs that wait for its end come after.
                            "  *360p_record.m3u8*) echo encode >> {runs}; : > {encoding}; {real} \"$@\"; rc=$?; n=0\n"
                            "    while [ \"$(grep -c '^grab$' {runs})\" -lt 3 ]; do n=$((n+1)); [ $n -gt 1200 ] && break; "
                            "sleep 0.05; done\n"
                            "    echo encode-end >> {runs}; exit $rc ;;\n"
                            "  *'-frames:v 1'*) echo grab >> {runs}; n=0\n"
                            "    while [ ! -e {encoding} ]; do n=$((n+1)); [ $n -gt 1200 ] && exit 1; sleep 0.05; done ;;\n"
                            "  *) echo other >> {runs} ;;\n"
                            "esac\n"
                            "exec {real} \"$@\"\n",
                            fmt::arg("runs", ShellQuote(runs)), fmt::arg("encoding", ShellQuote(encoding)),
                            fmt::arg("real", ShellQuote(ffmpeg))));
  // The scripts are started by name through PATH, which needs the execute permission.
  for (const auto& shim : {probe_shim, encoder_shim})
    std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer getenv returned, and the value
  // is needed again to restore PATH.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (tools.path() + ":" + path).c_str(), 1);
  repo_->Put("uploads", "rec/op/video.mp4", Clip());
  // PATH is put back right after the run and before any fatal check, so an early return cannot
  // leave later tests looking for tools in a deleted directory.
  Error err = Service()->Run(Task("rec/op/video.mp4"));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(err) << err.message();

  // The grabs and the encode start at once, in either order; the probe
  // comes before both.
  std::vector<std::string> lines, before_ffmpeg;
  std::istringstream in(testing::ReadFile(runs));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Takes the probes at the head of the log and stops at the first other line. Together with the
  // total below, this shows that the run's single probe came before any ffmpeg start.
  for (const auto& line : lines) {
    if (line != "probe") break;
    before_ffmpeg.push_back(line);
  }
  EXPECT_EQ(before_ffmpeg, std::vector<std::string>{"probe"});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "encode"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "grab"), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "probe"), 1);
  const auto end = std::find(lines.begin(), lines.end(), "encode-end");
  ASSERT_NE(end, lines.end());
  // Counts only up to the first "encode-end". Grabs that waited for the encode would be logged
  // after it and lower this count, even though the total of three above still held.
  EXPECT_EQ(std::count(lines.begin(), end, "grab"), 3) << "grabs made only once the 360p encode had ended";
}

// Tasks whose sources share or nest a directory run at once without
// touching each other's files: both publish complete packages.
TEST_F(ConvertTaskTest, TasksWithNestedOrSharedSourceDirectoriesBothPublish) {
  // In the first pair one directory lies inside the other; in the second both tasks publish to the
  // same keys. All sources are the same clip, so whichever upload comes last, the expected
  // playlists are the same.
  const std::pair<std::string, std::string> pairs[] = {{"nest/v.mp4", "nest/x/v.mp4"},
                                                       {"same/a.mp4", "same/b.mp4"}};
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first + " and " + second);
    repo_ = std::make_shared<FakeS3Repository>();
    repo_->Put("uploads", first, Clip());
    repo_->Put("uploads", second, Clip());
    auto svc = Service();
    // Both tasks are made here before the thread starts, because Task() writes the fixture's id
    // members.
    const CustomTask a = Task(first), b = Task(second);
    Error err_a;
    // err_a is written by the thread and read only after join(), so it needs no lock.
    std::thread other([&] { err_a = svc->Run(a); });
    Error err_b = svc->Run(b);
    other.join();
    EXPECT_FALSE(err_a) << err_a.message();
    EXPECT_FALSE(err_b) << err_b.message();

    auto objects = repo_->Objects("records");
    for (const std::string& dir : {DirPath(first), DirPath(second)}) {
      EXPECT_EQ(objects[dir + "/master_playlist.m3u8"], MasterPlaylistText(AllProfiles())) << dir;
      for (const auto& r : AllProfiles()) {
        const std::string playlist = objects[dir + "/" + r.Name() + "_record.m3u8"];
        std::istringstream lines(playlist);
        int segments = 0;
        for (std::string line; std::getline(lines, line);) {
          // Skips blank lines and tags; what remains are segment names relative to the playlist,
          // such as 360p/000000.ts, which are looked up under the package directory.
          if (line.empty() || line[0] == '#') continue;
          ++segments;
          EXPECT_TRUE(objects.count(dir + "/" + line)) << dir << "/" << line;
        }
        // Without a lower bound a playlist with no segments would pass the loop above.
        EXPECT_GE(segments, 2) << dir << " " << r.Name();
      }
    }
    ExpectNoLocalFiles();
  }
}

// The larger renditions fail to encode: the task fails, 360p stays
// published and marked done, the others stay in progress.
TEST_F(ConvertTaskTest, SecondEncoderRunFailureLeaves360pPublished) {
  // Spoils the rate of 1080p alone, which the encoder rejects. The 360p run does not use that rung
  // and succeeds, while 480p and 720p are held back along with 1080p.
  cfg_->application.resolutions.ladder.back().max_rate = "not-a-rate";
  repo_->Put("uploads", "rec/ab/video.mp4", Clip());
  Error err = Service()->Run(Task("rec/ab/video.mp4"));
  // Only the start is compared, so the test does not depend on the encoder's exit code.
  EXPECT_TRUE(err.message().starts_with("exit status")) << err.message();
  EXPECT_TRUE(sink_->Has("convert video file to hls with err: exit status"));
  EXPECT_EQ(Statuses(orvo_->StoredDocument(record_id_)),
            "360=done 480=in_progress 720=in_progress 1080=in_progress");
  auto objects = repo_->Objects("records");
  // The master playlist is still the one from the first publication and names 360p alone, so a
  // player is not pointed at renditions that do not exist.
  EXPECT_EQ(objects["rec/ab/master_playlist.m3u8"], MasterPlaylistText({AllProfiles()[0]}));
  EXPECT_TRUE(objects.count("rec/ab/360p_record.m3u8"));
  ExpectNoLocalFiles();
}

}  // namespace
}  // namespace castrel
