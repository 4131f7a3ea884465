// The maintenance processors against the real neighbours: the
// signature-checking S3 server for record deletion, the local peer stack
// over gRPC for the organisation back-fill.
#include <gtest/gtest.h>

#include <set>

#include "maintenance/maintenance.h"
#include "peers/clients.h"
#include "storage/repository.h"
#include "storage/s3_client.h"
#include "test_support/log_capture.h"
#include "test_support/peer_stack.h"
#include "test_support/s3_repository_wrapper.h"
#include "test_support/s3_server.h"
#include "test_support/string_reader.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Keys = std::set<std::string>;

CustomTask DeleteTask(const std::string& store, const std::string& source_key) {
  ConvertTaskMetadata m;
  m.record_id = Uuid::NewRandom();
  m.source = "upload";
  m.s3_data = {store, source_key};
  CustomTask t;
  t.id = Uuid::NewRandom();
  t.task_type = std::string(kDeleteRecordDataTask);
  t.metadata = ToJson(m);
  return t;
}

class DeleteRecordDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s3 = testing::S3TestServer::Start({.buckets = {"castrel-uploads", "castrel-records"}});
    ASSERT_TRUE(s3) << s3.error().message();
    server_ = s3->release();
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    ASSERT_TRUE(server_);
    auto cfg = std::make_shared<Config>();
    cfg->infrastructure.s3["uploads"] = server_->Config("castrel-uploads");
    cfg->infrastructure.s3["records"] = server_->Config("castrel-records");
    cfg->application.records_s3_id = "records";
    cfg_ = cfg;
    auto clients = ConnectS3Clients(*cfg_);
    ASSERT_TRUE(clients) << clients.error().message();
    repo_ = NewS3Repository(cfg_, *clients, NopLogger());
    for (const char* store : {"uploads", "records"})
      for (const auto& k : Stored(store)) ASSERT_FALSE(repo_->RemoveObject(Context::Background(), k, store));
  }

  void Put(const std::string& store, const Keys& keys) {
    for (const auto& k : keys) {
      testing::StringReader r("data of " + k);
      ASSERT_FALSE(repo_->UploadFile(Context::Background(), r, k, store, static_cast<long long>(k.size() + 8)));
    }
  }
  Keys Stored(const std::string& store) {
    auto keys = repo_->ListObjects(Context::Background(), "", store);
    EXPECT_TRUE(keys) << keys.error().message();
    return keys ? Keys(keys->begin(), keys->end()) : Keys{};
  }
  // Runs a delete task over `repo` (the real one unless given).
  Error Delete(const CustomTask& task, std::shared_ptr<S3Repository> repo = nullptr) {
    auto table = NewMaintenanceProcessors(
        {.ports = {.cfg = cfg_, .repo = repo ? repo : repo_, .logger = Logger::Create({}, log_, {})}});
    return table.at(std::string(kDeleteRecordDataTask))->Process(Context::Background(), task, "");
  }

  static inline testing::S3TestServer* server_ = nullptr;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<S3Repository> repo_;
  std::shared_ptr<testing::CaptureSink> log_ = std::make_shared<testing::CaptureSink>();
};

// Only keys inside the source's directory go: never a sibling directory that
// starts with the same text, nor an object named like the directory itself.
TEST_F(DeleteRecordDataTest, RemovesExactlyTheRecordsDirectory) {
  const Keys all = {"records/ab/x", "records/ab/sub/z", "records/ab/source.mp4", "records/abc/y", "records/ab",
                    "other/q"};
  const struct {
    std::string source;
    Keys left;
  } cases[] = {
      {"records/ab/source.mp4", {"records/abc/y", "records/ab", "other/q"}},
      {"records/none/source.mp4", all},  // an empty directory succeeds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Put("records", all);
    log_->Clear();
    const CustomTask task = DeleteTask("records", c.source);
    EXPECT_FALSE(Delete(task));
    EXPECT_EQ(Stored("records"), c.left);
    EXPECT_TRUE(log_->Has("Start to process delete task with id " + task.id.str()));
  }
}

// A source directly under a shared folder would take every other record in
// it: such a task fails and nothing is removed, while a record directory one
// level deeper in the same folder is still removed whole.
TEST_F(DeleteRecordDataTest, RefusesADirectoryOtherRecordsShare) {
  const Keys all = {"uploads/one.mp4", "uploads/two.mp4", "uploads/rec/one.mp4", "uploads/rec/hls/360.m3u8",
                    "one.mp4"};
  const char* shared[] = {"uploads/one.mp4", "/uploads/one.mp4", "uploads//one.mp4", "../uploads/one.mp4",
                          "uploads/x/../one.mp4", "one.mp4", "x/../one.mp4"};
  Put("records", all);
  for (const char* source : shared) {
    SCOPED_TRACE(source);
    log_->Clear();
    Error e = Delete(DeleteTask("records", source));
    EXPECT_TRUE(e.Contains("is not the record's own (it needs at least 2 path elements, or to be named after the "
                           "record)"))
        << e.message();
    EXPECT_TRUE(log_->Has("is not the record's own"));
    EXPECT_EQ(Stored("records"), all);
  }
  EXPECT_EQ(Delete(DeleteTask("records", "uploads/one.mp4")).message(),
            R"(refusing to delete under "uploads/": the directory of source "uploads/one.mp4" is not the record's )"
            "own (it needs at least 2 path elements, or to be named after the record)");

  EXPECT_FALSE(Delete(DeleteTask("records", "uploads/rec/one.mp4")));
  EXPECT_EQ(Stored("records"), (Keys{"uploads/one.mp4", "uploads/two.mp4", "one.mp4"}));
}

// A record stored at the top as "<record id>/<file>" is its own directory
// when the task names that record (as the task's record or its metadata's);
// a top-level directory named after any other id is still refused.
TEST_F(DeleteRecordDataTest, ATopLevelDirectoryNamedAfterTheRecordIsItsOwn) {
  const std::string rec = Uuid::NewRandom().str(), other = Uuid::NewRandom().str();
  const Keys all = {rec + "/one.mp4", rec + "/hls/360.m3u8", other + "/one.mp4", rec + "-x/one.mp4"};
  enum class Names { kTask, kMetadata, kNeither };
  const struct {
    Names names;
    bool removed;
  } cases[] = {{Names::kTask, true}, {Names::kMetadata, true}, {Names::kNeither, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.names));
    Put("records", all);
    CustomTask task = DeleteTask("records", rec + "/one.mp4");
    auto meta = *task.ConvertTaskMetadata();
    meta.record_id = c.names == Names::kMetadata ? *Uuid::Parse(rec) : *Uuid::Parse(other);
    task.metadata = ToJson(meta);
    if (c.names == Names::kTask) task.record_id = *Uuid::Parse(rec);
    Error e = Delete(task);
    EXPECT_EQ(!e, c.removed) << e.message();
    const Keys left = c.removed ? Keys{other + "/one.mp4", rec + "-x/one.mp4"} : all;
    EXPECT_EQ(Stored("records"), left);
  }
}

// Keys are listed in the records store and removed from the record's own.
TEST_F(DeleteRecordDataTest, ListsInTheRecordsStoreAndRemovesInTheRecordsOwn) {
  Put("records", {"rec/s/x"});
  Put("uploads", {"rec/s/x", "rec/s/only-here"});
  EXPECT_FALSE(Delete(DeleteTask("uploads", "rec/s/video.mp4")));
  EXPECT_EQ(Stored("uploads"), Keys{"rec/s/only-here"});
  EXPECT_EQ(Stored("records"), Keys{"rec/s/x"});
}

// The first failed removal ends the task: earlier keys stay removed, later
// ones are not attempted.
TEST_F(DeleteRecordDataTest, FirstFailedRemovalStopsTheTask) {
  struct RefuseOne : testing::S3RepositoryWrapper {
    using S3RepositoryWrapper::S3RepositoryWrapper;
    std::vector<std::string> attempted;
    Error RemoveObject(const Context& ctx, const std::string& key, const std::string& store) override {
      attempted.push_back(key);
      if (key == "r/f/2") return Error::New("remove refused");
      return target_->RemoveObject(ctx, key, store);
    }
  };
  auto refusing = std::make_shared<RefuseOne>(repo_);
  Put("records", {"r/f/1", "r/f/2", "r/f/3"});
  Error e = Delete(DeleteTask("records", "r/f/source.mp4"), refusing);
  EXPECT_EQ(e.message(), "remove refused");
  EXPECT_EQ(refusing->attempted, (std::vector<std::string>{"r/f/1", "r/f/2"}));
  EXPECT_EQ(Stored("records"), (Keys{"r/f/2", "r/f/3"}));
  EXPECT_TRUE(log_->Has("failed to remove object: remove refused"));
}

// Metadata that is not JSON fails before anything is listed or removed.
TEST_F(DeleteRecordDataTest, MetadataThatIsNotJsonTouchesNothing) {
  Put("records", {"r/j/1"});
  CustomTask task = DeleteTask("records", "r/j/source.mp4");
  task.metadata = "{not json";
  EXPECT_TRUE(Delete(task));
  EXPECT_EQ(Stored("records"), Keys{"r/j/1"});
  EXPECT_TRUE(log_->lines().empty());
}

// A listing that fails (unknown records store, store down) is the task's error.
TEST_F(DeleteRecordDataTest, ListingFailuresAreReturned) {
  cfg_->application.records_s3_id = "nowhere";
  Error e = Delete(DeleteTask("records", "r/l/source.mp4"));
  EXPECT_EQ(e.message(), "Failed to list s3 directory");
  EXPECT_TRUE(log_->Has("failed to list objects: Failed to list s3 directory"));

  auto down = testing::S3TestServer::Start({.buckets = {"castrel-records"}});
  ASSERT_TRUE(down) << down.error().message();
  cfg_->infrastructure.s3["records"] = (*down)->Config("castrel-records");
  cfg_->application.records_s3_id = "records";
  auto clients = ConnectS3Clients(*cfg_);
  ASSERT_TRUE(clients) << clients.error().message();
  ASSERT_FALSE((*down)->Stop());
  cfg_->application.store_retry_time = std::chrono::seconds(1);  // a store gone for good, as far as the task can tell
  log_->Clear();
  EXPECT_TRUE(Delete(DeleteTask("records", "r/l/source.mp4"), NewS3Repository(cfg_, *clients, NopLogger())));
  EXPECT_TRUE(log_->Has("failed to list objects: "));
}

class FillRecordOrganizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = testing::StartPeerStack();
    ASSERT_TRUE(stack_);
    auto orvo = NewOrvoAPIClient(testing::PeerEntry(*stack_), NopLogger());
    ASSERT_TRUE(orvo) << orvo.error().message();
    auto table =
        NewMaintenanceProcessors({.ports = {.cfg = std::make_shared<Config>(), .orvo = *orvo, .logger = NopLogger()}});
    fill_ = table.at(std::string(kFillRecordOrganizationTask));
  }
  void SeedRecordsWithoutOrganization(int n) {
    json records = json::array();
    for (int i = 0; i < n; ++i) records.push_back({{"record_id", Uuid::NewRandom().str()}});
    ASSERT_TRUE(stack_->state().Seed({{"records", records}}));
  }
  std::vector<json> Calls() { return stack_->state().Calls("UpdateRecordsOrganization", 0); }

  std::unique_ptr<devstack::Devstack> stack_;
  std::shared_ptr<TaskProcessor> fill_;
};

// Batches of 100 until one updates nothing, with a pause before each repeat.
TEST_F(FillRecordOrganizationTest, CallsUntilABatchIsEmpty) {
  const struct {
    int records;
    size_t calls;
  } cases[] = {{0, 1}, {200, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    stack_->state().Reset();
    SeedRecordsWithoutOrganization(c.records);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(fill_->Process(Context::Background(), CustomTask{}, ""));
    const auto took = std::chrono::steady_clock::now() - started;
    auto calls = Calls();
    ASSERT_EQ(calls.size(), c.calls);
    for (const auto& call : calls) EXPECT_EQ(call["request"]["limit"], 100);
    EXPECT_GE(took, (c.calls - 1) * 500ms);
    const nlohmann::json snapshot = stack_->state().Snapshot();  // kept alive through the loop
    for (const auto& r : snapshot["records"]) EXPECT_NE(r.value("tenant_organization_id", ""), "");
  }
}

// A failing batch ends the task with the peer's error; nothing more is asked.
TEST_F(FillRecordOrganizationTest, AFailingBatchFailsTheTask) {
  SeedRecordsWithoutOrganization(300);
  ASSERT_TRUE(stack_->state().AddFault({{"method", "UpdateRecordsOrganization"}, {"times", 1}}));  // passes
  ASSERT_TRUE(stack_->state().AddFault(
      {{"method", "UpdateRecordsOrganization"}, {"code", "Unavailable"}, {"message", "maintenance"}}));
  Error e = fill_->Process(Context::Background(), CustomTask{}, "");
  EXPECT_NE(e.message().find("maintenance"), std::string::npos) << e.message();
  EXPECT_EQ(Calls().size(), 2u);
}

}  // namespace
}  // namespace castrel
