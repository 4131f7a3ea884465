// Where the DLP inspection stage sits in a publication: after the record
// file lookup and before any file is written or uploaded, and not reached
// by a run that ended earlier. Against in-process fakes of the peers and
// the store.
#include <gtest/gtest.h>

#include <filesystem>

#include "results/publication.h"
#include "test_support/fake_orvo_api.h"
#include "test_support/fake_peers.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

// Both literals must parse, since the results are dereferenced without a check.
const Uuid kRecord = *Uuid::Parse("22222222-2222-4222-8222-222222222222");
const Uuid kRecordFile = *Uuid::Parse("44444444-4444-4444-8444-444444444444");

// Notes what the peers and the run's directory had seen when Inspect came.
class RecordingChannel final : public ResultChannel {
 public:
  RecordingChannel(const testing::FakeOrvoAPI& orvo, const testing::FakeS3Repository& store, std::string dir)
      : orvo_(orvo), store_(store), dir_(std::move(dir)) {}

  // Hands out a pointer into this object, so the channel has to outlive the run that uses it.
  std::vector<RecognitionEntry>* Entries() override { return &entries_; }
  bool SpeakersFallback() const override { return false; }
  EmotionReports Emotions() const override { return {kRecord.str(), {}, false}; }
  void Inspect() override {
    // Copies the method names at this moment; calls made later in the run do not reach the
    // snapshot, which is what lets the test tell before from after.
    std::vector<std::string> methods;
    for (const auto& c : orvo_.Calls()) methods.push_back(c.method);
    seen = {.inspected = true,
            .orvo_calls = methods,
            .uploads = store_.Uploads().size(),
            .files_written = !std::filesystem::is_empty(dir_)};
  }
  // A single document, matching the one upload the published case expects at its end.
  std::vector<ResultFile> Documents() override { return {{"subtitles.json", "{}"}}; }
  RecordFileData Published(const std::string& store_dir, const std::vector<std::string>&) const override {
    return {};
  }
  void StepLine(const std::string&) override {}
  PublicationOutcome Failed(PublicationStage, const std::string&, const Error&) override {
    return PublicationOutcome::kNotPublished;
  }

  // The defaults are what a run that never reaches Inspect leaves behind; `inspected` tells that
  // apart from an inspection that found no calls, uploads or files.
  struct Seen {
    bool inspected = false;
    std::vector<std::string> orvo_calls;
    std::size_t uploads = 0;
    bool files_written = false;
  } seen;

 private:
  // References, not copies, so Inspect reads the live state of the fakes; both must outlive the
  // channel.
  const testing::FakeOrvoAPI& orvo_;
  const testing::FakeS3Repository& store_;
  const std::string dir_;
  std::vector<RecognitionEntry> entries_{{.start = "00:00:01", .end = "00:00:02", .text = "hello"}};
};

TEST(ResultPublication, InspectionComesAfterTheRecordFileAndBeforeAnyFile) {
  struct Case {
    const char* name;
    bool record_file_found;
    PublicationOutcome outcome;
    bool inspected;
  };
  const std::vector<Case> cases = {
      {"published", true, PublicationOutcome::kPublished, true},
      {"record file lookup failed", false, PublicationOutcome::kNotPublished, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakeOrvoAPI orvo;
    // With no record added, the fake has nothing to return for kRecord, and the lookup fails.
    if (c.record_file_found) {
      Record r;
      r.id = kRecord.str();
      orvo.AddRecord(r, RecordFile{kRecordFile, kRecord, R"({"s3_id":"records"})"});
    }
    // The fakes are declared before the channel and the deps that point at them, so they are
    // destroyed after both.
    testing::FakeS3Repository store;
    testing::FakeTaskService tasks;
    testing::FakeApiClients capi;
    const CallDeadlines deadlines{Config{}};
    CustomTask task;
    task.id = Uuid::NewRandom();
    RecordingChannel channel(orvo, store, dir.path());
    const PublicationDeps deps{.repo = &store, .orvo = &orvo, .tasks = &tasks, .capi = &capi,
                               .deadlines = &deadlines, .log = NopLogger()};
    const PublicationOutcome outcome =
        ResultPublication(deps, {.task = task, .record_id = kRecord, .store_dir = "rec/a", .local_dir = dir.path()},
                          channel)
            .Run();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(channel.seen.inspected, c.inspected);
    // Without an inspection the snapshot holds only defaults, and the check for one lookup call
    // below would fail on the empty list.
    if (!c.inspected) continue;
    EXPECT_EQ(channel.seen.orvo_calls, std::vector<std::string>{"GetRecordFileDataByRecordID"});
    EXPECT_EQ(channel.seen.uploads, 0u);
    EXPECT_FALSE(channel.seen.files_written);
    // Counted after Run: 0 uploads at the inspection and 1 now show that the upload followed it.
    EXPECT_EQ(store.Uploads().size(), 1u);
  }
}

}  // namespace
}  // namespace castrel
