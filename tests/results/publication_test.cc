// Where the two DLP inspection stages sit in a publication: the fetched
// result's first, before the entries are parsed or any peer is asked, so a
// run that ends early still had it; the published subtitles' after the
// record file lookup and before any file is written or uploaded, and not
// reached by a run that ended earlier. Against in-process fakes of the
// peers and the store.
#include <gtest/gtest.h>

#include <filesystem>

#include "results/publication.h"
#include "test_support/fake_orvo_api.h"
#include "test_support/fake_peers.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

const Uuid kRecord = *Uuid::Parse("22222222-2222-4222-8222-222222222222");
const Uuid kRecordFile = *Uuid::Parse("44444444-4444-4444-8444-444444444444");

// Notes what the peers and the run's directory had seen when each
// inspection came.
class RecordingChannel final : public ResultChannel {
 public:
  RecordingChannel(const testing::FakeOrvoAPI& orvo, const testing::FakeS3Repository& store, std::string dir,
                   bool parses)
      : orvo_(orvo), store_(store), dir_(std::move(dir)), parses_(parses) {}

  void InspectFetchedResult() override { fetched = Now(); }
  Error ParseEntries() override {
    parsed = true;
    return parses_ ? Error() : Error::New("unexpected end of input");
  }
  std::vector<RecognitionEntry>* Entries() override { return &entries_; }
  bool SpeakersFallback() const override { return false; }
  EmotionReports Emotions() const override { return {kRecord.str(), {}, false}; }
  void InspectPublishedSubtitles() override { subtitles = Now(); }
  std::vector<ResultFile> Documents() override { return {{"subtitles.json", "{}"}}; }
  RecordFileData Published(const std::string& store_dir, const std::vector<std::string>&) const override {
    return {};
  }
  void StepLine(const std::string&) override {}
  PublicationOutcome Failed(PublicationStage, const std::string&, const Error&) override {
    return PublicationOutcome::kNotPublished;
  }

  struct Seen {
    bool inspected = false;
    bool parsed = false;
    std::vector<std::string> orvo_calls;
    std::size_t uploads = 0;
    bool files_written = false;
  };
  Seen fetched, subtitles;
  bool parsed = false;

 private:
  Seen Now() const {
    std::vector<std::string> methods;
    for (const auto& c : orvo_.Calls()) methods.push_back(c.method);
    return {.inspected = true,
            .parsed = parsed,
            .orvo_calls = methods,
            .uploads = store_.Uploads().size(),
            .files_written = !std::filesystem::is_empty(dir_)};
  }

  const testing::FakeOrvoAPI& orvo_;
  const testing::FakeS3Repository& store_;
  const std::string dir_;
  const bool parses_;
  std::vector<RecognitionEntry> entries_{{.start = "00:00:01", .end = "00:00:02", .text = "hello"}};
};

TEST(ResultPublication, InspectionsComeWhereTheirRulesWantThem) {
  struct Case {
    const char* name;
    bool parses;
    bool record_file_found;
    PublicationOutcome outcome;
    bool subtitles_inspected;
  };
  const std::vector<Case> cases = {
      {"published", true, true, PublicationOutcome::kPublished, true},
      {"entries do not parse", false, true, PublicationOutcome::kNotPublished, false},
      {"record file lookup failed", true, false, PublicationOutcome::kNotPublished, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakeOrvoAPI orvo;
    if (c.record_file_found) {
      Record r;
      r.id = kRecord.str();
      orvo.AddRecord(r, RecordFile{kRecordFile, kRecord, R"({"s3_id":"records"})"});
    }
    testing::FakeS3Repository store;
    testing::FakeTaskService tasks;
    testing::FakeApiClients capi;
    const CallDeadlines deadlines{Config{}};
    CustomTask task;
    task.id = Uuid::NewRandom();
    RecordingChannel channel(orvo, store, dir.path(), c.parses);
    const PublicationDeps deps{.repo = &store, .orvo = &orvo, .tasks = &tasks, .capi = &capi,
                               .deadlines = &deadlines, .log = NopLogger()};
    const PublicationOutcome outcome =
        ResultPublication(deps, {.task = task, .record_id = kRecord, .store_dir = "rec/a", .local_dir = dir.path()},
                          channel)
            .Run();
    EXPECT_EQ(outcome, c.outcome);
    // Every run has the fetched result inspected, first.
    EXPECT_TRUE(channel.fetched.inspected);
    EXPECT_FALSE(channel.fetched.parsed);
    EXPECT_EQ(channel.fetched.orvo_calls, std::vector<std::string>{});
    EXPECT_FALSE(channel.fetched.files_written);
    if (!c.parses) EXPECT_EQ(orvo.Calls().size(), 0u);  // the run ended at the entries

    EXPECT_EQ(channel.subtitles.inspected, c.subtitles_inspected);
    if (!c.subtitles_inspected) continue;
    EXPECT_TRUE(channel.subtitles.parsed);
    EXPECT_EQ(channel.subtitles.orvo_calls, std::vector<std::string>{"GetRecordFileDataByRecordID"});
    EXPECT_EQ(channel.subtitles.uploads, 0u);
    EXPECT_FALSE(channel.subtitles.files_written);
    EXPECT_EQ(store.Uploads().size(), 1u);
  }
}

}  // namespace
}  // namespace castrel
