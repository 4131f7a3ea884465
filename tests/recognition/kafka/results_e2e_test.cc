// The Kafka results consumer against a real broker (the local stack's mock
// cluster on loopback), the signature-checking S3 server and the peer stack
// over gRPC. The test plays the recognition back end: it publishes result
// messages on the results topic.
#include <gtest/gtest.h>

#include <librdkafka/rdkafka.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devstack/kafka_broker.h"
#include "ops/metrics/result_metrics.h"
#include "results/formats.h"
#include "runtime/recognition_table.h"
#include "recognition/kafka/result_journal.h"
#include "recognition/kafka/results_consumer.h"
#include "test_support/kafka_reader.h"
#include "test_support/local_stack.h"
#include "test_support/log_capture.h"
#include "test_support/string_reader.h"
#include "test_support/subprocess.h"
#include "test_support/wait.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kAnn;

constexpr const char* kStranger = "99999999-9999-4999-8999-999999999999";
constexpr const char* kResultsTopicKey = "speech-to-text-out-events";

class ResultsConsumerTest : public testing::SpeechStackTest {
 protected:
  void SetUp() override {
    SpeechStackTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    auto broker = devstack::KafkaBroker::Start();
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    ASSERT_FALSE(broker_->CreateTopic("s2t-results", 1));
    KafkaConfig& k = cfg_->infrastructure.kafka["main"];
    k.hosts = {broker_->bootstrap()};
    k.topics[kResultsTopicKey] = testing::QuickTopic("s2t-results", "castrel");
    ports_ = testing::RealPorts(cfg_);
    auto writer = kafka::NewWriter(k, {}, kResultsTopicKey);
    ASSERT_TRUE(writer) << writer.error().message();
    writer_ = std::move(*writer);
    StartConsumer();
  }

  // `probe`: returns once the consumer is seen to read what is published.
  void StartConsumer(bool probe = true) {
    consumer_.reset();
    ResultsConsumerDeps deps{BackendDepsOf(cfg_, ports_, Logger::Create({}, log_, {})), 200ms};
    deps.announced_grace = 2s;
    auto c = ResultsConsumer::New(std::move(deps));
    ASSERT_TRUE(c) << c.error().message();
    consumer_ = std::move(*c);
    consumer_->Fetch();
    if (!probe) return;
    // A new group starts at the newest offset: publish only once assigned.
    ASSERT_TRUE(testing::WaitUntil([&] { return consumer_->AssignedPartitions() > 0; }, 20s, 20ms));
    // The assigned partition's start is resolved at the first fetch: a probe
    // handled shows the consumer reads what is published from now on.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string probe = SeedTask("rec/probe", "job_ready");
      Publish(probe, R"({"data":[]})");
      if (WaitTask(probe, 1, 1s)["status"] == "job_success") return;
    }
    FAIL() << "the consumer never handled a probe";
  }

  // A record under `dir` with its file entry in the store `s3_id`, and a
  // task for it (a subtitles task, announced: "job_processing", unless
  // told) in `status`; returns the task id. `other_record`: the task's own
  // record is not the one its metadata names.
  std::string SeedTask(const std::string& dir, const std::string& status = "job_processing",
                       const std::string& s3_id = "records", const std::string& type = "convert_subtitles_task",
                       bool other_record = false) {
    const std::string record = Uuid::NewRandom().str();
    file_id_ = Uuid::NewRandom().str();
    EXPECT_TRUE(stack_->state().Seed(
        {{"records", json::array({{{"record_id", record}, {"user_id", kAnn}}})},
         {"record_files",
          json::array({{{"id", file_id_}, {"record_id", record}, {"file_data", {{"s3_id", s3_id}}}}})}}));
    json meta = {{"record_id", record}, {"s3_data", {{"id", "uploads"}, {"path", dir + "/video.mp4"}}}};
    auto task = stack_->state().EnqueueTask({{"task_type", type}, {"status", status},
                                             {"record_id", other_record ? Uuid::NewRandom().str() : record},
                                             {"metadata", meta},
                                             {"created_at", "2026-01-02T03:04:05Z"}});
    EXPECT_TRUE(task);
    return task ? (*task)["id"].get<std::string>() : "";
  }

  void Publish(const std::string& task_id, const std::string& value) {
    std::vector<kafka::Header> headers;
    if (!task_id.empty()) headers.push_back({"rqId", task_id});
    ASSERT_FALSE(writer_->Write(Context::Background(), {"", -1, -1, task_id, value, headers}));
  }

  // The task once its status history grew past `seen` entries (or as it is
  // after the time-out).
  json WaitTask(const std::string& id, size_t seen = 1, std::chrono::milliseconds limit = 20s) {
    json t;
    (void)testing::WaitUntil(
        [&] { return (t = stack_->state().Get("tasks", id))["status_history"].size() > seen; }, limit, 20ms);
    return t;
  }

  // The group's committed offset of the results partition, and the
  // partition's end, as an independent client sees them.
  std::int64_t CommittedOffset() { return Offsets(true); }
  std::int64_t EndOffset() { return Offsets(false); }
  std::int64_t Offsets(bool committed) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", broker_->bootstrap().c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "castrel", err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    std::int64_t out = -1;
    if (committed) {
      rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(list, "s2t-results", 0);
      if (!rd_kafka_committed(rk, list, 10000)) out = list->elems[0].offset;
      rd_kafka_topic_partition_list_destroy(list);
    } else {
      std::int64_t low = 0, high = 0;
      if (!rd_kafka_query_watermark_offsets(rk, "s2t-results", 0, &low, &high, 10000)) out = high;
    }
    rd_kafka_destroy(rk);
    return out;
  }

  json FileData() { return stack_->state().Get("record_files", file_id_)["file_data"]; }
  json Emotions() { return stack_->state().Snapshot().value("emotions", json::array()); }

  std::unique_ptr<devstack::KafkaBroker> broker_;
  std::shared_ptr<testing::CaptureSink> log_ = std::make_shared<testing::CaptureSink>();
  std::unique_ptr<kafka::Writer> writer_;
  std::unique_ptr<ResultsConsumer> consumer_;
  std::string file_id_;
};

// A result with speakers, emotions and a summary: track, document and
// summary beside the record, file data, emotions and the task's success.
TEST_F(ResultsConsumerTest, PublishesTrackDocumentSummaryAndSetsSuccess) {
  Store("rec/a/speech.json", std::string("{\"track_id\":1,\"user_id\":\"") + kAnn + "\"}\n", "uploads");
  const double published = RecognitionResultsPublished().Value({"kafka"}).value_or(0);
  const std::string id = SeedTask("rec/a");
  const json result = {
      {"data",
       {{{"dttm_start", "00:00:01"}, {"dttm_end", "00:00:03"}, {"text", "hello world"},
         {"speakers", {{{"id", kAnn}}}}, {"emotion_id", "7"}},
        {{"dttm_start", "00:00:04"}, {"dttm_end", "00:00:05"}, {"text", "who"},
         {"speakers", {{{"id", kStranger}}}}},
        // A start without three clock fields has no point in time: no emotion.
        {{"dttm_start", "00:06"}, {"dttm_end", "00:00:07"}, {"text", "short"},
         {"speakers", {{{"id", kAnn}}}}, {"emotion_id", "8"}}}},
      {"summary", {{"text", "greetings"}, {"protocol", {{"type", 3}}}}}};
  Publish(id, result.dump());
  json task = WaitTask(id);
  ASSERT_EQ(task["status"], "job_success") << task.dump();
  // Counted as the publication returns, just after the status is set.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return RecognitionResultsPublished().Value({"kafka"}).value_or(0) == published + 1; }, 5s));

  EXPECT_EQ(Read("rec/a/asr.wav.vtt"),
            "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nhello world\t\n\n00:00:04.000 --> 00:00:05.000\nwho\t\n"
            "\n00:06.000 --> 00:00:07.000\nshort\t\n");
  const json subtitles = json::parse(Read("rec/a/subtitles.json"));
  EXPECT_EQ(subtitles["data"][0]["speakers"][0]["name"], "Ann");
  EXPECT_EQ(subtitles["data"][1]["speakers"][0],
            (json{{"id", "00000000-0000-0000-0000-000000000000"}, {"name", ""}, {"avatar_http_path", ""},
                  {"initials", ""}}));
  EXPECT_EQ(subtitles["summary"]["text"], "greetings");
  EXPECT_EQ(Read("rec/a/summary.json"), R"({"protocol":{"type":3},"text":"greetings"})");
  const json fd = FileData();
  EXPECT_EQ(fd["subtitles"], "rec/a/asr.wav.vtt");
  EXPECT_EQ(fd["subtitles_json"], "rec/a/subtitles.json");
  EXPECT_EQ(fd["summary"], "rec/a/summary.json");
  EXPECT_EQ(fd["protocol_type"], 3);
  const json emotions = Emotions();
  ASSERT_EQ(emotions.size(), 1u) << emotions.dump();
  EXPECT_EQ(emotions[0]["emotion_id"], "7");
  EXPECT_EQ(emotions[0]["user_id"], kAnn);
  EXPECT_EQ(emotions[0]["record_id"], task["record_id"]);
  EXPECT_EQ(emotions[0]["organization_id"], "");
  EXPECT_EQ(emotions[0]["created_at"], "2026-01-02T03:04:06Z");

  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(cfg_->application.working_directory, ec))
    EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();
}

// Links planted where the published files were once written locally lead
// nowhere: each message writes in a new directory of its own, creating its
// files, and removes that directory afterwards.
TEST_F(ResultsConsumerTest, PlantedLinksAreNotWrittenThrough) {
  const std::string planted = cfg_->application.working_directory + "/records/rec/linked";
  std::filesystem::create_directories(planted);
  const std::string victim = dir_.path() + "/victim.txt";
  std::ofstream(victim) << "untouched";
  for (const char* name : {"asr.wav.vtt", "subtitles.json", "summary.json"})
    std::filesystem::create_symlink(victim, planted + "/" + name);
  const std::string id = SeedTask("rec/linked");
  Publish(id, R"({"data":[{"dttm_start":"00:00:01","dttm_end":"00:00:02","text":"hi"}],"summary":{"a":1}})");
  ASSERT_EQ(WaitTask(id)["status"], "job_success");
  EXPECT_EQ(testing::ReadFile(victim), "untouched");
  EXPECT_EQ(Read("rec/linked/summary.json"), R"({"a":1})");
  for (const char* name : {"asr.wav.vtt", "subtitles.json", "summary.json"})
    EXPECT_TRUE(std::filesystem::is_symlink(planted + "/" + name)) << name;
  // Nothing of the message stays: only the planted directory is below records.
  std::vector<std::string> below;
  for (auto& e : std::filesystem::directory_iterator(cfg_->application.working_directory + "/records"))
    below.push_back(e.path().filename());
  EXPECT_EQ(below, std::vector<std::string>{"rec"});
}

// Messages the consumer cannot act on, each followed by the next: the
// consumer keeps consuming and every task ends with the status it should.
TEST_F(ResultsConsumerTest, BadResultsSetTheStatusTheyShouldAndConsumingGoesOn) {
  struct Case {
    const char* name;
    std::string value;
    std::string s3_id;
    std::string want_status;
    std::string want_error;  // empty: the parse error of the value
  };
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::vector<Case> cases = {
      {"not JSON", "{not json", "records", "job_error", ""},
      {"data of the wrong type", R"({"data":"x"})", "records", "job_error", ""},
      {"speaker that is not a UUID", R"({"data":[{"speakers":[{"id":"ann"}]}]})", "records", "job_error", ""},
      {"errors reported", R"({"errors":["a","b"]})", "records", "job_error", "Failed to process subtitles: [a b]"},
      {"errors of other kinds", R"({"errors":[1,{"k":"v"},null]})", "records", "job_error",
       "Failed to process subtitles: [1 map[k:v] <nil>]"},
      // 200,000 levels (400 KB) once overflowed the stack while the summary
      // or the error list was re-serialised, ending the process.
      {"summary nested 200,000 levels deep", R"({"summary":{"a":)" + deep + "}}", "records", "job_error",
       "JSON nests deeper than 64 levels"},
      {"errors nested 200,000 levels deep", R"({"errors":)" + deep + "}", "records", "job_error",
       "JSON nests deeper than 64 levels"},
      // The track cannot be uploaded. The message is committed and never
      // comes again, so the task must not keep the success the task loop
      // gave it.
      {"unknown store", R"({"data":[]})", "nowhere", "job_error", "Failed to process subtitles"},
  };
  // A message without "rqId" is only consumed.
  Publish("", R"({"data":[]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = SeedTask(std::string("rec/") + c.name, "job_processing", c.s3_id);
    Publish(id, c.value);
    json task = WaitTask(id);
    const std::string probe = SeedTask("rec/probe", "job_ready");
    Publish(probe, R"({"data":[]})");
    ASSERT_EQ(WaitTask(probe)["status"], "job_success");
    task = stack_->state().Get("tasks", id);
    EXPECT_EQ(task["status"], c.want_status);
    auto parsed = ParseKafkaJSON(c.value);
    EXPECT_EQ(task["error"], c.want_error.empty() ? parsed.error().message() : c.want_error);
  }
  EXPECT_EQ(Read("rec/unknown store/asr.wav.vtt", "records"), "<absent>");
  // Every message was committed, those whose handling failed included.
  EXPECT_EQ(CommittedOffset(), EndOffset());

  // A refused commit: the result is not handled then, but read again, and
  // handled once its commit succeeds.
  const double commit_failures = RecognitionCommitFailures().Value({"s2t-results"}).value_or(0);
  broker_->RefuseNextCommits(1);
  const std::string refused = SeedTask("rec/refused", "job_ready");
  Publish(refused, R"({"data":[]})");
  json t = WaitTask(refused);
  EXPECT_EQ(t["status"], "job_success") << t.dump();
  EXPECT_EQ(t["status_history"].size(), 2u) << t.dump();
  EXPECT_EQ(log_->Count("Offset metadata string too large"), 1);
  EXPECT_EQ(log_->Count("is read again: its commit failed"), 1);
  EXPECT_EQ(RecognitionCommitFailures().Value({"s2t-results"}).value_or(0), commit_failures + 1);
  EXPECT_EQ(CommittedOffset(), EndOffset());

  // A broker that goes away and comes back: the consumer reads on.
  ASSERT_FALSE(broker_->SetDown(true));
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(broker_->SetDown(false));
  const std::string after = SeedTask("rec/after", "job_ready");
  Publish(after, R"({"data":[]})");
  EXPECT_EQ(WaitTask(after, 1, 30s)["status"], "job_success")
      << "committed " << CommittedOffset() << " of " << EndOffset() << ", partitions "
      << consumer_->AssignedPartitions();
}

// Results for tasks they may not touch: each is consumed and refused (logged
// and counted), writes nothing and reports nothing, and consuming goes on. A
// result that comes again once its task is final is one of them.
TEST_F(ResultsConsumerTest, ResultsForTasksTheyMayNotTouchAreRefused) {
  struct Case {
    const char* name;
    std::string status;
    std::string type;
    bool other_record;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a finished convert task", "job_success", "convert_task", false, "task type"},
      {"a failed subtitles task", "job_error", "convert_subtitles_task", false, "final task"},
      {"a task of another record", "job_processing", "convert_subtitles_task", true, "other record"},
      {"a task that does not exist", "", "", false, "unknown task"},
  };
  const std::string result = R"({"data":[{"dttm_start":"00:00:01","dttm_end":"00:00:02","text":"hi"}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = RecognitionResultsRefused().Value({"kafka", c.reason}).value_or(0);
    const std::string dir = std::string("rec/") + c.name;
    const std::string id = c.type.empty() ? Uuid::NewRandom().str() : SeedTask(dir, c.status, "records", c.type,
                                                                              c.other_record);
    const std::string file = file_id_;
    Publish(id, result);
    const std::string probe = SeedTask("rec/probe", "job_ready");
    Publish(probe, R"({"data":[]})");
    ASSERT_EQ(WaitTask(probe)["status"], "job_success");
    EXPECT_EQ(log_->Count(fmt::format("result for task {} refused ({})", id, c.reason)), 1) << c.reason;
    EXPECT_EQ(RecognitionResultsRefused().Value({"kafka", c.reason}).value_or(0), before + 1);
    EXPECT_EQ(Read(dir + "/asr.wav.vtt", "records"), "<absent>");
    if (!c.type.empty()) {
      const json task = stack_->state().Get("tasks", id);
      EXPECT_EQ(task["status_history"].size(), 1u) << task.dump();
      EXPECT_EQ(stack_->state().Get("record_files", file)["file_data"], json({{"s3_id", "records"}}));
    }
  }
  // The same result again once its task has its final status (here after
  // the announcement's grace): nothing is written or reported again.
  const std::string id = SeedTask("rec/replayed");
  Publish(id, result);
  ASSERT_EQ(WaitTask(id)["status"], "job_success");
  Store("rec/replayed/asr.wav.vtt", "published", "records");
  Publish(id, result);
  ASSERT_TRUE(testing::WaitUntil([&] { return log_->Count("result for task " + id + " refused (final task)") == 1; },
                                 30s, 50ms));
  EXPECT_EQ(Read("rec/replayed/asr.wav.vtt", "records"), "published");
  EXPECT_EQ(stack_->state().Get("tasks", id)["status_history"].size(), 2u);
  EXPECT_EQ(CommittedOffset(), EndOffset());
}

// The task service away while a result comes: neither the lookup nor the
// final report that fails loses the result; it stays journaled and is tried
// again until its task has its status. A result that cannot be journaled is
// not committed, and is read again once it can.
TEST_F(ResultsConsumerTest, AResultWaitsForTheTaskServiceAndForItsJournal) {
  const std::string dir = ResultJournal::DirOf(cfg_->application.working_directory);
  for (const char* method : {"GetCustomTaskByID", "UpdateTaskStatusSuccess"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(stack_->state().AddFault({{"method", method}, {"code", "Unavailable"}, {"times", 2}}));
    const std::string id = SeedTask(std::string("rec/") + method);
    Publish(id, R"({"data":[{"dttm_start":"00:00:01","dttm_end":"00:00:02","text":"hi"}]})");
    const json task = WaitTask(id, 1, 30s);
    EXPECT_EQ(task["status"], "job_success") << task.dump();
    EXPECT_EQ(FileData()["subtitles"], std::string("rec/") + method + "/asr.wav.vtt");
    EXPECT_GE(log_->Count("stays journaled to be tried again"), 1);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return !std::filesystem::exists(dir); }, 5s, 20ms)) << "entries stayed";

  // A file where the journal's directory belongs: no entry can be written.
  std::ofstream(dir) << "in the way";
  const std::string id = SeedTask("rec/unjournaled");
  const std::int64_t before = EndOffset();
  Publish(id, R"({"data":[]})");
  ASSERT_TRUE(testing::WaitUntil([&] { return log_->Count("cannot be journaled") >= 2; }, 20s, 20ms));
  EXPECT_EQ(CommittedOffset(), before);
  EXPECT_EQ(stack_->state().Get("tasks", id)["status_history"].size(), 1u);
  std::filesystem::remove(dir);
  EXPECT_EQ(WaitTask(id, 1, 30s)["status"], "job_success");
  EXPECT_EQ(CommittedOffset(), EndOffset());
}

// reader.handleTimeout bounds the handling of one result: a peer that holds
// a call past it ends that handling, and the result is tried again whole.
TEST_F(ResultsConsumerTest, HandleTimeoutBoundsOneResultsHandling) {
  consumer_.reset();
  cfg_->infrastructure.kafka["main"].topics[kResultsTopicKey].reader_handle_timeout = 1s;
  StartConsumer();
  ASSERT_FALSE(HasFatalFailure());
  stack_->state().ClearCalls();
  ASSERT_TRUE(stack_->state().AddFault({{"method", "UpdateRecordFileData"}, {"delay_ms", 4000}, {"times", 1}}));
  const std::string id = SeedTask("rec/slow");
  Publish(id, R"({"data":[]})");
  const json task = WaitTask(id, 1, 30s);
  EXPECT_EQ(task["status"], "job_success") << task.dump();
  EXPECT_EQ(task["status_history"].size(), 2u) << task.dump();
  EXPECT_EQ(stack_->state().Calls("UpdateRecordFileData", 0).size(), 2u);
  EXPECT_GE(log_->Count("stays journaled to be tried again"), 1);
}

// A worker that died after journaling a result and before committing it:
// the next start finishes the journaled copy, and the message, which comes
// again, is only committed, so the result is published once. What the dead
// worker left half written goes.
TEST_F(ResultsConsumerTest, AResultJournaledButNotCommittedIsPublishedOnce) {
  consumer_.reset();
  const std::string id = SeedTask("rec/journaled");
  const std::string file = file_id_;
  const std::string value = json{{"data", {{{"dttm_start", "00:00:01"}, {"dttm_end", "00:00:02"}, {"text", "hi"},
                                            {"speakers", {{{"id", kAnn}}}}, {"emotion_id", "7"}}}}}
                                .dump();
  const std::int64_t offset = EndOffset();
  Publish(id, value);
  const std::string dir = ResultJournal::DirOf(cfg_->application.working_directory);
  ASSERT_TRUE(ResultJournal(dir).Add(id, {"s2t-results", 0, offset, id, value, {{"rqId", id}}}));
  std::ofstream(dir + "/half-written.msg.tmp") << "{";
  const std::string left = cfg_->application.working_directory + "/records/result-left";
  std::filesystem::create_directories(left);
  std::ofstream(left + "/asr.wav.vtt") << "WEBVTT";

  // The group takes a while to hand the partition to a new member.
  StartConsumer(false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(WaitTask(id, 1, 60s)["status"], "job_success");
  EXPECT_TRUE(testing::WaitUntil([&] { return CommittedOffset() == EndOffset(); }, 90s, 200ms))
      << "committed " << CommittedOffset() << " of " << EndOffset();
  EXPECT_EQ(log_->Count("is finished from the journal"), 1);
  const json task = stack_->state().Get("tasks", id);
  EXPECT_EQ(task["status_history"].size(), 2u) << task.dump();
  EXPECT_EQ(Emotions().size(), 1u) << Emotions().dump();
  EXPECT_EQ(stack_->state().Get("record_files", file)["file_data"]["subtitles_json"], "rec/journaled/subtitles.json");
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the journal is not empty";
  EXPECT_FALSE(std::filesystem::exists(left)) << "the killed worker's message directory stayed";
}

}  // namespace
}  // namespace castrel
