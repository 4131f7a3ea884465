// Every peer client over real gRPC against the in-process devstack: request
// fields as the server saw them, reply conversions, error texts and logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ops/metrics/work_metrics.h"
#include "peers/channel.h"
#include "peers/clients.h"
#include "test_support/log_capture.h"
#include "test_support/peer_stack.h"

namespace castrel {
namespace {

using devstack::json;
using namespace std::chrono_literals;
using testing::CaptureSink;

// Runs the peer clients against an in-process server and checks both ends of a call. The fixture
// gives a test its own server; Seed, AddRecordFile and Fault prepare data and failures, a client
// made from PeerEntry calls, and LastRequest, CallCount and state().Get show what the server
// received and stored. Log lines go to a capture sink and are found by logger name, which tells
// which operation reported a failure. Seeds and faults must be in place before the call they are
// meant for, and the call history must be cleared wherever a test counts afresh.
constexpr const char* kTask = "0ad8e39b-9088-41f8-a818-69f776811b2a";
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kRecord = "22222222-2222-4222-8222-222222222222";
constexpr const char* kOrg = "33333333-3333-4333-8333-333333333333";
constexpr const char* kFile = "44444444-4444-4444-8444-444444444444";
// The server reports a missing row with code Unknown, so tests recognise this case by the whole
// text and not by the code.
constexpr const char* kNotFound = "rpc error: code = Unknown desc = record not found";

// The parse result is dereferenced without a check, so the text must be a valid UUID.
Uuid U(const char* text) { return *Uuid::Parse(text); }

// The server, sink and logger are new for each test, so data, faults, call counts and log lines do
// not carry over. Process-wide state such as the failure counters and the plain log sink does.
class PeerClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = testing::StartPeerStack(testing::GrpcOnly());
    ASSERT_TRUE(stack_);
    sink_ = std::make_shared<CaptureSink>();
    logger_ = Logger::Create({}, sink_, {});
  }

  devstack::State& state() { return stack_->state(); }
  // A failed ASSERT leaves this helper but not the test that called it: the test is marked as
  // failed and runs on. The same holds for Fault.
  void Seed(const json& body) { ASSERT_TRUE(state().Seed(body)) << body.dump(); }
  // Without "times" a fault affects one call, with a number that many, and with 0 it stays in
  // force until ClearFaults.
  void Fault(const json& body) { ASSERT_TRUE(state().AddFault(body)) << body.dump(); }

  // The request of the last call of a method, as the server decoded it.
  json LastRequest(const std::string& method) {
    // Calls are kept in order of arrival, so the last entry is the newest. Without a call the
    // result is null, which fails the comparison in the test.
    json calls = state().Calls(method, 0);
    if (calls.empty()) return nullptr;
    return calls.back()["request"];
  }
  size_t CallCount(const std::string& method) { return state().Calls(method, 0).size(); }

  // The messages logged under a logger name.
  std::vector<std::string> Logged(const std::string& name) {
    std::vector<std::string> out;
    // Lookup is by exact logger name. The defaults let a record that lacks a field read as empty
    // text.
    for (const auto& r : sink_->Records())
      if (r.value("logger", "") == name) out.push_back(r.value("msg", ""));
    return out;
  }

  std::unique_ptr<devstack::Devstack> stack_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<const Logger> logger_;
  // The deadline starts when the fixture is constructed, so the 10 s cover the whole test and not
  // one call.
  Context ctx_ = Context::Background().WithTimeout(10s);
};

// ---- task service ----------------------------------------------------------

TEST_F(PeerClientsTest, FetchCustomTaskAsksForConvertTasksAndConvertsTheReply) {
  auto ts = *NewTaskServiceClient(testing::PeerEntry(*stack_), logger_);
  // One timestamp is filled and one is empty, so a single reply covers both conversions. No status
  // is seeded; the task starts as job_ready.
  Seed({{"tasks", {{{"id", kTask}, {"task_type", "delete_record_data_task"}, {"metadata", {{"record_id", kRecord}}},
                    {"initiator_user_id", kUser}, {"record_id", kRecord}, {"tenant_organization_id", kOrg},
                    {"is_on_cloud", true}, {"error", "old"}, {"created_at", "2026-01-02T03:04:05.5Z"},
                    {"updated_at", ""}}}}});

  auto task = ts->GetCustomTaskByID(ctx_, U(kTask));
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(LastRequest("GetCustomTaskByID")["id"], kTask);
  EXPECT_EQ(task->id, U(kTask));
  EXPECT_EQ(task->initiator_user_id, U(kUser));
  EXPECT_EQ(task->record_id, U(kRecord));
  EXPECT_EQ(task->tenant_organization_id, U(kOrg));
  EXPECT_EQ(task->task_type, "delete_record_data_task");
  EXPECT_EQ(task->status, "job_ready");
  EXPECT_EQ(task->error, "old");
  // Metadata arrives as JSON text. Parsing it before the comparison makes spacing and key order
  // irrelevant.
  EXPECT_EQ(json::parse(task->metadata), json({{"record_id", kRecord}}));
  EXPECT_TRUE(task->is_on_cloud);
  EXPECT_EQ(FormatTime(task->created_at), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(FormatTime(task->updated_at), "1970-01-01T00:00:00Z") << "an absent timestamp reads as the epoch";

  // The fetch asks for convert tasks and gets whatever type is waiting.
  auto fetched = ts->FetchCustomTask(ctx_);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(LastRequest("FetchCustomTask"), json({{"task_type", "convert_task"}}));
  EXPECT_EQ(fetched->id, U(kTask));
  EXPECT_EQ(fetched->task_type, "delete_record_data_task");
  // Fetching claims the task: the server has moved it from job_ready to job_processing, and the
  // reply already shows the new status.
  EXPECT_EQ(fetched->status, "job_processing");
}

// An empty queue is an ordinary result for a caller that polls. It comes back as an error value
// without a log line, while an Unavailable peer produces one.
TEST_F(PeerClientsTest, AnEmptyQueueAnswersRecordNotFoundWithoutALogLine) {
  auto ts = *NewTaskServiceClient(testing::PeerEntry(*stack_), logger_);
  auto task = ts->FetchCustomTask(ctx_);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().message(), kNotFound);
  EXPECT_FALSE(ts->GetCustomTaskByID(ctx_, U(kTask)));
  // This covers both calls above: looking up a missing id is as quiet as fetching from an empty
  // queue.
  EXPECT_TRUE(sink_->Records().empty());

  // Any other failure of a fetch is logged.
  Fault({{"method", "FetchCustomTask"}, {"code", "Unavailable"}, {"message", "down"}});
  task = ts->FetchCustomTask(ctx_);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().message(), "rpc error: code = Unavailable desc = down");
  // Comparing the whole list also proves that the failure is logged once and that the empty queue
  // added nothing under this name.
  EXPECT_EQ(Logged("fetch task"), std::vector<std::string>{"error: rpc error: code = Unavailable desc = down"});
}

TEST_F(PeerClientsTest, RepliesWithBadIdentifiersFailTheOperation) {
  auto ts = *NewTaskServiceClient(testing::PeerEntry(*stack_), logger_);
  // Long enough to show up at once if an error message repeated the identifier in full.
  std::string huge(100000, 'x');
  // Empty references read as nil; a malformed or oversized identifier fails.
  Seed({{"tasks", json::array({{{"id", kTask}, {"initiator_user_id", ""}, {"tenant_organization_id", ""}},
                               {{"id", "not-a-uuid"}},
                               {{"id", kFile}, {"record_id", huge}},
                               {{"id", ""}}})}});
  auto ok = ts->FetchCustomTask(ctx_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->initiator_user_id.IsNil());
  EXPECT_TRUE(ok->tenant_organization_id.IsNil());
  // The valid task has been taken, so these fetches meet the three malformed ones. An empty id of
  // the task itself is an error, although an empty reference reads as nil.
  for (int i = 0; i < 3; ++i) {
    auto bad = ts->FetchCustomTask(ctx_);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Contains("invalid UUID in")) << bad.error().message();
    // 100,000 characters went in for one of these identifiers, and fewer than 200 bytes of message
    // may come out.
    EXPECT_LT(bad.error().message().size(), 200u);
  }
  // The one with a readable id of its own is failed, not left in progress.
  EXPECT_EQ(state().Get("tasks", kFile)["status"], "job_error");
  // The text stored on the server names the field at fault, so the conversion error was reported
  // back to the peer.
  EXPECT_NE(state().Get("tasks", kFile)["error"].get<std::string>().find("invalid UUID in record_id"), std::string::npos);
}

TEST_F(PeerClientsTest, TaskWritesCarryTheirFieldsAndMoveTheTaskStatus) {
  auto ts = *NewTaskServiceClient(testing::PeerEntry(*stack_), logger_);
  // Puts the task in place without using the client, so its history begins with job_ready.
  ASSERT_TRUE(state().EnqueueTask({{"id", kTask}}));

  EXPECT_FALSE(ts->CreateCustomTask(ctx_, U(kUser), U(kRecord), U(kOrg), "convert_subtitles_task", "job_ready", true,
                                    R"({"a":1})"));
  // The three identifiers have the same type and are easy to swap in a call. Comparing the
  // complete request catches that, and extra fields too.
  EXPECT_EQ(LastRequest("CreateCustomTask"),
            json({{"status", "job_ready"}, {"task_type", "convert_subtitles_task"}, {"metadata", R"({"a":1})"},
                  {"initiator_user_id", kUser}, {"record_id", kRecord}, {"tenant_organization_id", kOrg},
                  {"is_on_cloud", true}}));

  // The order of these calls is the order expected in status_history. UpdateS3SourcePath sits
  // between two of them and must not add an entry.
  EXPECT_FALSE(ts->UpdateTaskStatusToProcessing(ctx_, U(kTask)));
  EXPECT_FALSE(ts->UpdateS3SourcePath(ctx_, U(kTask), "records/a.mp4"));
  // An empty error text is sent as it is and still moves the task to job_error.
  EXPECT_FALSE(ts->UpdateTaskStatusToError(ctx_, U(kTask), ""));
  EXPECT_EQ(LastRequest("UpdateTaskStatusError"), json({{"task_id", kTask}, {"error", ""}}));
  EXPECT_FALSE(ts->UpdateTaskStatusToSuccess(ctx_, U(kTask)));
  EXPECT_EQ(LastRequest("UpdateTaskStatusSuccess"), json({{"task_id", kTask}}));

  json task = state().Get("tasks", kTask);
  EXPECT_EQ(task["s3_source_path"], "records/a.mp4");
  std::vector<std::string> statuses;
  for (const auto& h : task["status_history"]) statuses.push_back(h["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"job_ready", "job_processing", "job_error", "job_success"}));

  // A status report the peer rejects is logged under the operation's name.
  auto err = ts->UpdateTaskStatusToSuccess(ctx_, U(kFile));
  // No task with the id kFile was created in this test, so the server has nothing to update.
  EXPECT_EQ(err.message(), kNotFound);
  EXPECT_EQ(Logged("update task status to success"), std::vector<std::string>{std::string("error: ") + kNotFound});
}

TEST_F(PeerClientsTest, SubtitleTaskCreationCarriesItsFields) {
  auto ts = *NewTaskServiceClient(testing::PeerEntry(*stack_), logger_);
  // Identifiers are plain strings here, unlike in CreateCustomTask, and go out as given.
  EXPECT_FALSE(ts->CreateSubtitleTask(ctx_, kUser, kRecord, kOrg, "s/p", "upload", true));
  EXPECT_EQ(LastRequest("CreateSubtitleTask"),
            json({{"user_id", kUser}, {"record_id", kRecord}, {"tenant_organization_id", kOrg},
                  {"s3_source_path", "s/p"}, {"source", "upload"}, {"is_on_cloud", true}}));
  // Shows that the server also stored the task, and stored it once.
  EXPECT_EQ(state().Snapshot()["subtitle_tasks"].size(), 1u);
}

// Failed calls are counted by the peer's service and the status code; the
// empty queue's "record not found" is an answer, not a failure.
TEST_F(PeerClientsTest, FailedCallsAreCountedByPeerAndCode) {
  // A label pair that has not been counted yet has no value, which is read as zero.
  auto count = [](const char* code) {
    return PeerCallFailures().Value({"orvo_video_task_service.Task", code}).value_or(0);
  };
  // The counters belong to the process and earlier tests may have raised them, so the checks below
  // compare with these starting values.
  const double unknown = count("Unknown"), unavailable = count("Unavailable"), late = count("DeadlineExceeded");
  auto ts = *NewTaskServiceClient(testing::PeerEntry(*stack_), logger_);
  EXPECT_FALSE(ts->FetchCustomTask(ctx_));
  Fault({{"method", "FetchCustomTask"}, {"code", "Unavailable"}, {"message", "down"}});
  EXPECT_FALSE(ts->FetchCustomTask(ctx_));
  EXPECT_FALSE(ts->FetchCustomTask(Context::Background().WithTimeout(-1s)));  // never sent
  // The first fetch met the empty queue. Its status code is Unknown, but the counter for that code
  // must not move.
  EXPECT_EQ(count("Unknown"), unknown);
  EXPECT_EQ(count("Unavailable"), unavailable + 1);
  // The fetch with a deadline already in the past counts as well, although the server saw nothing
  // of it.
  EXPECT_EQ(count("DeadlineExceeded"), late + 1);
}

TEST_F(PeerClientsTest, APeerThatNeverAnswersFailsAtTheCallersDeadline) {
  auto ts = *NewTaskServiceClient(testing::PeerEntry(*stack_), logger_);
  // The delay is far longer than both the 300 ms deadline and the 5 s bound, so a client that
  // waited for the answer would fail the test.
  Fault({{"method", "FetchCustomTask"}, {"delay_ms", 30000}});
  auto start = std::chrono::steady_clock::now();
  auto task = ts->FetchCustomTask(Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(task);
  // The match stops at the prefix because the text after it comes from the gRPC library.
  EXPECT_TRUE(task.error().message().starts_with("rpc error: code = DeadlineExceeded desc = "))
      << task.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---- video API -------------------------------------------------------------

TEST_F(PeerClientsTest, GetRecordAndItsFile) {
  auto api = *NewOrvoAPIClient(testing::PeerEntry(*stack_), logger_);
  Seed({{"records", {{{"record_id", kRecord}, {"s3_dir_path", "dir"}, {"record_start_at", "2026-01-01T00:00:00Z"},
                      {"record_end_at", "2026-01-01T00:01:00Z"}, {"expiration_time", "2027-01-01T00:00:00Z"},
                      {"user_id", kUser}, {"source_enc_key", "aa"}, {"source_enc_iv", "bb"}, {"hls_enc_key", "cc"},
                      {"s3_id", "main"}, {"is_on_cloud", true}, {"tenant_organization_id", kOrg},
                      {"event_id", "ev"}, {"name", "n"}}}}});
  // The file is a separate entry with its own id, linked to the record through record_id.
  ASSERT_TRUE(state().AddRecordFile({{"id", kFile}, {"record_id", kRecord}, {"file_data", {{"s3_id", "main"}}}}));

  auto rec = api->GetRecord(ctx_, U(kRecord));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(LastRequest("GetRecord"), json({{"record_id", kRecord}}));
  // GetRecord leaves identifiers as text, whereas the record file further down has its identifiers
  // parsed into UUIDs.
  EXPECT_EQ(rec->id, kRecord);
  EXPECT_EQ(rec->s3_dir_path, "dir");
  EXPECT_EQ(rec->user_id, kUser);
  EXPECT_EQ(rec->source_enc_key, "aa");
  EXPECT_EQ(rec->source_enc_iv, "bb");
  EXPECT_EQ(rec->hls_enc_key, "cc");
  EXPECT_EQ(rec->s3_id, "main");
  EXPECT_TRUE(rec->is_on_cloud);
  EXPECT_EQ(rec->tenant_organization_id, kOrg);
  EXPECT_EQ(rec->event_id, "ev");
  EXPECT_TRUE(rec->record_end_at - rec->record_start_at == std::chrono::minutes(1));
  // No deletion time was seeded. An absent timestamp becomes the epoch, so a reader cannot tell it
  // from a real time in 1970.
  EXPECT_EQ(FormatTime(rec->deleted_at), "1970-01-01T00:00:00Z");

  auto file = api->GetRecordFileDataByRecordID(ctx_, U(kRecord));
  ASSERT_TRUE(file) << file.error().message();
  // The field names are those of the message on the wire: recordID here, record_id in GetRecord.
  EXPECT_EQ(LastRequest("GetRecordFileByRecordID"), json({{"recordID", kRecord}}));
  EXPECT_EQ(file->id, U(kFile));
  EXPECT_EQ(file->record_id, U(kRecord));
  EXPECT_EQ(json::parse(file->file_data), json({{"s3_id", "main"}}));

  // kUser is a well-formed UUID that no record has, so the call reaches the server and is refused
  // there.
  auto missing = api->GetRecord(ctx_, U(kUser));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNotFound);
  // The logger name really ends in a dash and a space, and the lookup needs an exact match.
  EXPECT_EQ(Logged("grpc GetRecord - "), std::vector<std::string>{std::string("error: ") + kNotFound});
}

// An answer past the size cap fails its call instead of being buffered; one
// just under it arrives whole.
TEST_F(PeerClientsTest, AnAnswerPastTheSizeCapFailsItsCall) {
  auto api = *NewOrvoAPIClient(testing::PeerEntry(*stack_), logger_);
  // The 4096 spare bytes hold the JSON around the text and the other fields, so the whole answer
  // stays below the cap.
  const size_t under = kMaxGrpcAnswerSize - 4096;
  // Here the text alone is as long as the cap, so whatever surrounds it pushes the answer over.
  ASSERT_TRUE(state().AddRecordFile(
      {{"id", kFile}, {"record_id", kRecord}, {"file_data", {{"s3_id", std::string(kMaxGrpcAnswerSize, 'x')}}}}));
  ASSERT_TRUE(
      state().AddRecordFile({{"id", kTask}, {"record_id", kUser}, {"file_data", {{"s3_id", std::string(under, 'x')}}}}));

  // Building and parsing 16 MiB documents takes a sanitizer build many
  // seconds on a busy machine; the cap, not the deadline, is under test.
  const Context slow = Context::Background().WithTimeout(120s);
  auto big = api->GetRecordFileDataByRecordID(slow, U(kRecord));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with("rpc error: code = ResourceExhausted desc = "))
      << big.error().message();
  auto fits = api->GetRecordFileDataByRecordID(slow, U(kUser));
  ASSERT_TRUE(fits) << fits.error().message();
  // The JSON around the text adds 12 bytes. An exact length shows that nothing was cut off.
  EXPECT_EQ(fits->file_data.size(), under + std::string_view(R"({"s3_id":""})").size());
}

TEST_F(PeerClientsTest, ARecordFileWithABadIdentifierFailsAndIsLogged) {
  auto api = *NewOrvoAPIClient(testing::PeerEntry(*stack_), logger_);
  // The server accepts "x" as an id and returns it, so the failure below comes from the client's
  // conversion of the reply.
  ASSERT_TRUE(state().AddRecordFile({{"id", "x"}, {"record_id", kRecord}}));
  auto file = api->GetRecordFileDataByRecordID(ctx_, U(kRecord));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), R"(invalid UUID in id: "x")");
  // The call itself succeeded, yet a reply that cannot be converted is logged like a failed call.
  EXPECT_EQ(Logged("get record file data by record id").size(), 1u);
}

TEST_F(PeerClientsTest, UpdateRecordFileDataMergesKeyByKey) {
  auto api = *NewOrvoAPIClient(testing::PeerEntry(*stack_), logger_);
  ASSERT_TRUE(state().AddRecordFile({{"id", kFile},
                                     {"record_id", kRecord},
                                     {"file_data",
                                      {{"source_s3_id", "main"},
                                       {"metadata", {{"duration", 5}}},
                                       {"360", {{"status", "pending"}}}}}}));
  // The patch replaces "360" and adds "480". The other keys are not mentioned in it and must
  // survive.
  ASSERT_FALSE(api->UpdateRecordFileData(ctx_, U(kFile), R"({"360":{"status":"done"},"480":{"status":"pending"}})"));
  EXPECT_EQ(LastRequest("UpdateRecordFileData")["record_file_id"], kFile);
  EXPECT_EQ(state().Get("record_files", kFile)["file_data"],
            json({{"source_s3_id", "main"},
                  {"metadata", {{"duration", 5}}},
                  {"360", {{"status", "done"}}},
                  {"480", {{"status", "pending"}}}}));
  // The record id is not a record file id.
  EXPECT_EQ(api->UpdateRecordFileData(ctx_, U(kRecord), "{}").message(), kNotFound);
  // The one line belongs to the refused update; the successful update before it logged nothing.
  EXPECT_EQ(Logged("update record file data").size(), 1u);
}

// Runs the writes from a table: each entry is called once and the request the server decoded is
// compared as a whole. Some effects on the stored record are checked afterwards.
TEST_F(PeerClientsTest, VideoApiWritesCarryTheirFields) {
  auto api = *NewOrvoAPIClient(testing::PeerEntry(*stack_), logger_);
  // Two of the three records have no organization, which is the number UpdateRecordsOrganization
  // reports at the end.
  Seed({{"records", json::array({{{"record_id", kRecord}, {"tenant_organization_id", kOrg}},
                                 {{"record_id", kUser}}, {{"record_id", kFile}}})}});
  // 1767225600 s is 2026-01-01T00:00:00Z. The extra 250 ms must arrive as the fraction .25.
  Time at{std::chrono::seconds(1767225600) + 250ms};
  struct Case {
    // The name on the server, which can differ from the client's method: UpdateS3DirPath sends
    // UpdateRecordS3DirPath.
    std::string method;
    std::function<Error()> call;
    json request;
  };
  // Two entries test number handling. A duration of 59999 ms goes out as 59, so it is cut to whole
  // seconds and not rounded, and a size of 5,000,000,000 does not fit in 32 bits.
  std::vector<Case> cases = {
      {"UpdateRecordMeta", [&] { return api->UpdateRecordMeta(ctx_, U(kRecord), U(kFile), 59999ms, "sprites/"); },
       {{"meta", {{"record_id", kRecord}, {"duration", 59}, {"preview_id", kFile}, {"sprites_s3_dir", "sprites/"}}}}},
      {"UpdateRecordS3DirPath", [&] { return api->UpdateS3DirPath(ctx_, U(kRecord), "hls/x"); },
       {{"record_id", kRecord}, {"path", "hls/x"}}},
      {"UpdateRecordSize", [&] { return api->UpdateSize(ctx_, U(kRecord), 5000000000LL); },
       {{"record_id", kRecord}, {"size", 5000000000LL}}},
      {"SetRecordHlsCryptoColumns", [&] { return api->SetRecordHlsCryptoColumns(ctx_, U(kRecord), "k"); },
       {{"record_id", kRecord}, {"hls_enc_key", "k"}}},
      {"SetRecordSourceCryptoColumns", [&] { return api->SetRecordSourceCryptoColumns(ctx_, U(kRecord), "k", "iv"); },
       {{"record_id", kRecord}, {"source_enc_key", "k"}, {"source_enc_iv", "iv"}}},
      {"CreatePreview", [&] { return api->CreatePreview(ctx_, U(kFile), U(kRecord), "upload", R"({"w":1})"); },
       {{"preview", {{"preview_id", kFile}, {"record_id", kRecord}, {"source", "upload"},
                     {"preview_data", R"({"w":1})"}}}}},
      {"SendEmotion", [&] { return api->SendEmotion(ctx_, kFile, at, kRecord, kUser, "3", kTask, kOrg); },
       {{"id", kFile}, {"created_at", "2026-01-01T00:00:00.25Z"}, {"record_id", kRecord}, {"user_id", kUser},
        {"emotion_id", "3"}, {"event_id", kTask}, {"organization_id", kOrg}}},
      // Empty identifiers go out empty, not as the nil UUID; a non-numeric
      // emotion passes unchanged.
      {"SendEmotion", [&] { return api->SendEmotion(ctx_, kFile, at, kRecord, kUser, "joy", "", ""); },
       {{"id", kFile}, {"created_at", "2026-01-01T00:00:00.25Z"}, {"record_id", kRecord}, {"user_id", kUser},
        {"emotion_id", "joy"}, {"event_id", ""}, {"organization_id", ""}}},
      {"UpdateSubtitlesS3Path", [&] { return api->UpdateSubtitlesS3Path(ctx_, U(kRecord), "sub.vtt"); },
       {{"record_id", kRecord}, {"path", "sub.vtt"}}},
      {"UpdateSubtitlesSummarizationS3Path",
       [&] { return api->UpdateSubtitlesSummarizationS3Path(ctx_, U(kRecord), "sum.json"); },
       {{"record_id", kRecord}, {"path", "sum.json"}}},
  };
  for (const auto& c : cases) {
    // All cases share the assertions below, so a failure would not say which method it concerns
    // without this.
    SCOPED_TRACE(c.method);
    Error err = c.call();
    EXPECT_FALSE(err) << err.message();
    // The full path includes the service, so a method of the same name on another service would
    // not match.
    EXPECT_EQ(LastRequest("/api_video.Api/" + c.method), c.request);
  }
  json rec = state().Get("records", kRecord);
  EXPECT_EQ(rec["duration"], 59);
  EXPECT_EQ(rec["s3_dir_path"], "hls/x");
  EXPECT_EQ(rec["size"], 5000000000LL);

  // The first call gives the two records an organization and returns their number. The second
  // finds none left and returns 0. The limit of 100 is supplied by the client, not by the caller.
  auto count = api->UpdateRecordsOrganization(ctx_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(LastRequest("UpdateRecordsOrganization"), json({{"limit", 100}}));
  EXPECT_EQ(*api->UpdateRecordsOrganization(ctx_), 0);
  EXPECT_TRUE(sink_->Records().empty());
}

// ---- client API ------------------------------------------------------------

TEST_F(PeerClientsTest, ClientApiReadsEventsUsersAndRecords) {
  auto capi = *NewApiClientsClient(testing::PeerEntry(*stack_), logger_);
  // A "reply" member sets the server's answer directly: for kTask a user without an organization,
  // and for kFile an answer with no record in it.
  Seed({{"events", {{{"id", "ev1"}, {"title", "Standup"}, {"slug", "s"}, {"created_at", "yesterday"},
                     {"owner_id", kUser}, {"is_on_cloud", true}, {"status", "active"}, {"is_call", true},
                     {"is_temporary", true}}}},
        {"users", json::array({{{"id", kUser}, {"login", "ann"}, {"name", "Ann"}, {"initials", "A"},
                                {"avatar_http_path", "/a.png"}, {"domain_id", "d"}, {"email", "a@x"},
                                {"roles", {"admin", "user"}},
                                {"organization", {{"id", kOrg}, {"name", "Org"}, {"description", "D"},
                                                  {"created_at", "t"},
                                                  {"groups", {{{"id", "g1"}, {"name", "G1"}},
                                                              {{"id", "g2"}, {"name", "G2"}}}}}}},
                               {{"id", kTask}, {"reply", {{"user", {{"id", kTask}, {"name", "No Org"}}}}}}})},
        {"capi_records", json::array({{{"id", kRecord}, {"event_id", "ev1"}, {"record_start_at", "2026-01-01T00:00:00Z"},
                                       {"s3_file_path", "conf/a.webm"}, {"convert_task_id", kTask},
                                       {"initiator_user_id", kUser}, {"is_on_cloud", true}, {"organization_id", kOrg},
                                       {"file_enc_key", "fk"}, {"file_enc_iv", "fi"}, {"s3_speech_path", "sp"},
                                       {"s3_speech_meta_path", "smp"}},
                                      {{"id", kFile}, {"reply", json::object()}}})}});

  auto ev = capi->GetEventByID(Context::Background(), "ev1");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(LastRequest("GetEventByID"), json({{"event_id", "ev1"}, {"is_ignore_deleted_at", false}}));
  Seed({{"events", {{{"id", "ev2"}, {"reply", json::object()}}}}});
  auto no_event = capi->GetEventByID(Context::Background(), "ev2");
  ASSERT_FALSE(no_event);
  EXPECT_EQ(no_event.error().message(), "Failed to get event");
  EXPECT_EQ(CallCount("GetEventByID"), 2u) << "a reply without an event is not retried";
  EXPECT_EQ(ev->title, "Standup");
  EXPECT_EQ(ev->owner_id, kUser);
  EXPECT_TRUE(ev->is_call && ev->is_temporary && ev->is_on_cloud);
  // The event's creation time is passed on as text without parsing, so even "yesterday" arrives
  // unchanged.
  EXPECT_EQ(ev->created_at, "yesterday");

  auto acc = capi->GetUserByID(Context::Background(), kUser);
  // The result has two levels: the outer one tells whether the call failed, the inner one whether
  // a user was found.
  ASSERT_TRUE(acc && acc->has_value());
  const UserAccount& a = **acc;
  EXPECT_EQ(a.user.login, "ann");
  EXPECT_EQ(a.user.email, "a@x");
  EXPECT_EQ(a.user.avatar_http_path, "/a.png");
  EXPECT_EQ(a.roles, (std::vector<std::string>{"admin", "user"}));
  EXPECT_EQ(a.organization.name, "Org");
  ASSERT_EQ(a.organization.groups.size(), 2u);
  EXPECT_EQ(a.organization.groups[1].name, "G2");

  auto no_org = capi->GetUserByID(Context::Background(), kTask);
  ASSERT_TRUE(no_org && no_org->has_value());
  EXPECT_EQ((*no_org)->user.name, "No Org");
  // A missing organization becomes an empty one and not an error, so callers have to look at the
  // id.
  EXPECT_EQ((*no_org)->organization.id, "");
  EXPECT_TRUE((*no_org)->organization.groups.empty());

  auto rec = capi->RecordGetByID(ctx_, kRecord);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(LastRequest("RecordGetByID"), json({{"record_id", kRecord}}));
  EXPECT_EQ(rec->event_id, "ev1");
  EXPECT_EQ(rec->s3_file_path, "conf/a.webm");
  EXPECT_EQ(rec->file_enc_key, "fk");
  EXPECT_EQ(rec->file_enc_iv, "fi");
  EXPECT_EQ(rec->s3_speech_meta_path, "smp");
  EXPECT_EQ(FormatTime(rec->record_start_at), "2026-01-01T00:00:00Z");
  // GetEventID gets its answer through RecordGetByID, which is why it shows up in the call count
  // further down.
  EXPECT_EQ(*capi->GetEventID(Context::Background(), kRecord), "ev1");

  // Replies without their record: an error for RecordGetByID, "" for GetEventID.
  auto empty = capi->RecordGetByID(ctx_, kFile);
  ASSERT_FALSE(empty);
  EXPECT_EQ(Logged("grpc - RecordGetByID").size(), 1u);
  auto no_event_id = capi->GetEventID(Context::Background(), kFile);
  ASSERT_TRUE(no_event_id);
  EXPECT_EQ(*no_event_id, "");
  // RecordGetByID and GetEventID were each called for kRecord and then for kFile, which makes
  // four.
  EXPECT_EQ(CallCount("/proto.ApiClients/RecordGetByID"), 4u) << "no retry after a reply without a record";

  auto missing = capi->RecordGetByID(ctx_, kUser);
  ASSERT_FALSE(missing);
  // The empty reply for kFile was logged under the same name, so back() picks out the newer line.
  EXPECT_EQ(Logged("grpc - RecordGetByID").back(), std::string("RecordGetByID error: ") + kNotFound);

  EXPECT_FALSE(capi->SendRecordLinkToEmail(Context::Background(), kRecord, kFile));
  EXPECT_EQ(LastRequest("SendRecordLinkToEmail"), json({{"source_record_id", kRecord}, {"record_id_to_send", kFile}}));
}

// Covers reads, which are repeated after a failure, and the e-mail, which is not repeated once the
// server may have acted on it. Elapsed time and the server's call count together show how many
// attempts and pauses took place.
TEST_F(PeerClientsTest, ClientApiRetriesFiveTimesHalfASecondApart) {
  auto capi = *NewApiClientsClient(testing::PeerEntry(*stack_), logger_);
  Seed({{"events", {{{"id", "ev1"}, {"title", "T"}}}}});

  // Two failures, then an answer: three attempts and two pauses.
  Fault({{"method", "GetEventByID"}, {"code", "Unavailable"}, {"times", 2}});
  auto start = std::chrono::steady_clock::now();
  auto ev = capi->GetEventByID(Context::Background(), "ev1");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(CallCount("GetEventByID"), 3u);

  // Never an answer: five attempts, and the pause follows the last one too.
  state().ClearCalls();
  Fault({{"method", "GetEventByID"}, {"code", "Internal"}, {"times", 0}});
  start = std::chrono::steady_clock::now();
  ev = capi->GetEventByID(Context::Background(), "ev1");
  ASSERT_FALSE(ev);
  // The peer's status text is replaced by a fixed message, so callers cannot see the code behind
  // it.
  EXPECT_EQ(ev.error().message(), "Failed to get event");
  // Five pauses of 500 ms make 2500 ms; without a pause after the last attempt it would be about
  // 2000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(CallCount("GetEventByID"), 5u);
  EXPECT_TRUE(sink_->Records().empty()) << "attempt errors are not logged";

  // The caller's deadline bounds the attempts: none starts after it.
  state().ClearCalls();
  // The Internal fault is still in force, so these attempts fail at once and the time goes into
  // the pauses.
  start = std::chrono::steady_clock::now();
  ev = capi->GetEventByID(Context::Background().WithTimeout(700ms), "ev1");
  ASSERT_FALSE(ev);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // Attempts start at about 0 and 500 ms. A third would start at about 1000 ms, after the 700 ms
  // deadline.
  EXPECT_EQ(CallCount("GetEventByID"), 2u);

  // The e-mail is not safe to repeat: a refusal the peer answered, or an
  // attempt past its deadline, may have sent it, so it is tried once.
  state().ClearCalls();
  Fault({{"method", "SendRecordLinkToEmail"}, {"code", "Unavailable"}, {"message", "smtp"}, {"times", 0}});
  // Unlike the reads above, the e-mail call returns the peer's own status text.
  EXPECT_EQ(capi->SendRecordLinkToEmail(Context::Background(), kRecord, kFile).message(), "rpc error: code = Unavailable desc = smtp");
  EXPECT_EQ(CallCount("SendRecordLinkToEmail"), 1u);
  state().ClearCalls();
  // The Unavailable fault has no end of its own, so it must be removed before the slow answer can
  // be tested by itself.
  state().ClearFaults();
  Fault({{"method", "SendRecordLinkToEmail"}, {"delay_ms", 5500}, {"times", 0}});  // past the 5 s attempt
  EXPECT_THAT(capi->SendRecordLinkToEmail(Context::Background(), kRecord, kFile).message(),
              ::testing::HasSubstr("DeadlineExceeded"));
  EXPECT_EQ(CallCount("SendRecordLinkToEmail"), 1u);
}

// With no peer listening the mail never left: it is tried five times.
TEST_F(PeerClientsTest, ClientApiMailIsRetriedOnlyWhenNeverSent) {
  GRPCClient nobody = testing::PeerEntry(*stack_);
  // With nothing listening on this port the connection is refused before a request is written. In
  // the test above the same Unavailable code came from a server that had received the call, so the
  // code alone does not decide on a retry.
  nobody.hosts = {"127.0.0.1:1"};
  auto capi = *NewApiClientsClient(nobody, logger_);
  const auto start = std::chrono::steady_clock::now();
  Error e = capi->SendRecordLinkToEmail(Context::Background(), kRecord, kFile);
  EXPECT_THAT(e.message(), ::testing::HasSubstr("Unavailable"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);  // four pauses at least: five attempts
}

TEST_F(PeerClientsTest, ClientApiAttemptsHaveTheirOwnDeadline) {
  Seed({{"users", {{{"id", kUser}}}}});
  // Without connectTimeOut an attempt has no deadline of its own: the call's
  // requestTimeOut (10 s when unset) bounds all of its attempts.
  const struct {
    Duration request_time_out;
    int delay_ms;  // of every answer
    bool found;
    // In the second case a 1.5 s delay fits the default 10 s, so the first attempt finds the user.
    // In the third an answer after 3 s misses the 1 s limit, and that one attempt uses up the
    // whole allowance, so no second call is made.
    size_t calls;
  } unbounded_attempts[] = {{Duration(0), 0, true, 1}, {Duration(0), 1500, true, 1}, {1s, 3000, false, 1}};
  for (const auto& c : unbounded_attempts) {
    SCOPED_TRACE(c.delay_ms);
    // Faults added with "times" 0 outlast their round and would delay the next one.
    state().ClearFaults();
    state().ClearCalls();
    if (c.delay_ms) Fault({{"method", "GetUserByID"}, {"delay_ms", c.delay_ms}, {"times", 0}});
    // The second argument sets the deadline of one attempt; zero leaves it unset.
    GRPCClient entry = testing::PeerEntry(*stack_, Duration(0));
    entry.request_time_out = c.request_time_out;
    const auto start = std::chrono::steady_clock::now();
    auto acc = (*NewApiClientsClient(entry, logger_))->GetUserByID(Context::Background(), kUser);
    ASSERT_TRUE(acc);
    // A user who could not be fetched in time is an empty optional inside a successful result, not
    // an error.
    EXPECT_EQ(acc->has_value(), c.found);
    EXPECT_EQ(CallCount("GetUserByID"), c.calls);
    if (!c.found) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // not five attempts
    }
  }
  state().ClearFaults();

  // A slow first answer is abandoned at the attempt deadline; the second attempt succeeds.
  auto capi = *NewApiClientsClient(testing::PeerEntry(*stack_, 200ms), logger_);
  Fault({{"method", "GetUserByID"}, {"delay_ms", 3000}});
  auto start = std::chrono::steady_clock::now();
  auto acc = capi->GetUserByID(Context::Background(), kUser);
  ASSERT_TRUE(acc && acc->has_value());
  // One attempt of 200 ms, a pause of 500 ms and a quick second answer take about 700 ms. Waiting
  // for the slow answer would take 3000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// ---- key management, conference records, policies, DLP --------------------

TEST_F(PeerClientsTest, MasterKeysFromHexText) {
  auto kms = *NewKMSClient(testing::PeerEntry(*stack_), logger_);
  // The first key is valid hex in upper case; the second has a key that is not hex at all.
  Seed({{"master_keys", json::array({{{"organization_id", kOrg}, {"key", "0AFF"}, {"init_vector", "0011"}},
                                     {{"organization_id", kUser}, {"key", "zz"}, {"init_vector", "00"}}})}});
  auto key = kms->GetRecordsMasterKey(ctx_, kOrg);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(LastRequest("GetRecordsMasterKey"), json({{"OrganizationID", kOrg}}));
  // The text is decoded and printed again in lower case, so "0AFF" comes back as "0aff".
  EXPECT_EQ(key->KeyHexString(), "0aff");
  EXPECT_EQ(key->InitVectorHexString(), "0011");

  auto bad = kms->GetRecordsMasterKey(ctx_, kUser);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode key: ")) << bad.error().message();
  // A key that cannot be decoded and a call that fails share a logger name. The start of the
  // message tells them apart.
  EXPECT_EQ(Logged("grpc - GetRecordsMasterKey"),
            std::vector<std::string>{"NewKeychainFromHexStrings error: " + bad.error().message()});

  auto missing = kms->GetRecordsMasterKey(ctx_, kRecord);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Logged("grpc - GetRecordsMasterKey").back(), std::string("error: ") + kNotFound);
}

TEST_F(PeerClientsTest, ParticipantsSkipMalformedIdentifiers) {
  auto conf = *NewConferenceClient(testing::PeerEntry(*stack_));
  Seed({{"participants", {{{"record_id", kRecord}, {"user_ids", {kUser, "bogus", "", kOrg}}}}}});
  auto ids = conf->GetRecordParticipants(ctx_, U(kRecord));
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(LastRequest("GetRecordParticipants"), json({{"RecordID", kRecord}}));
  // "bogus" and the empty entry are dropped without failing the call, and the other two keep their
  // order. An empty identifier is not read as nil here, unlike a reference in a task.
  EXPECT_EQ(*ids, (std::vector<Uuid>{U(kUser), U(kOrg)}));
  auto none = conf->GetRecordParticipants(ctx_, U(kFile));
  ASSERT_TRUE(none);
  // A record without seeded participants gives an empty list, not an error.
  EXPECT_TRUE(none->empty());

  // Failures go to the logger the caller's context carries.
  Fault({{"method", "GetRecordParticipants"}, {"code", "Unavailable"}, {"message", "x"}});
  auto failed = conf->GetRecordParticipants(ctx_.WithLogger(logger_), U(kRecord));
  ASSERT_FALSE(failed);
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "err");
  EXPECT_EQ(records[0]["err"], "rpc error: code = Unavailable desc = x");

  // The absent client is called like a real one and answers with an error, so callers need no
  // separate path for it.
  auto absent = AbsentConferenceClient()->GetRecordParticipants(ctx_, U(kRecord));
  EXPECT_FALSE(absent);
}

TEST_F(PeerClientsTest, PolicyGroupFollowsTheCloudFlag) {
  auto policies = *NewCgfsToolClient(testing::PeerEntry(*stack_));
  // The policy is seeded for the cloud group alone. For the on-premise group the server has no
  // entry, and that reads as false and not as an error.
  Seed({{"policies", {{{"organization_id", kOrg}, {"code", "tavo_is_app_enabled"}, {"group_id", "conf.cloud"},
                       {"value", true}}}}});
  for (bool cloud : {false, true}) {
    auto v = policies->GetOrvoVideoPolicyAutoS2tDisabled(ctx_, kOrg, cloud);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, cloud);
    // The flag selects the group in the request, while the object and the code stay the same.
    EXPECT_EQ(LastRequest("GetBoolValue"),
              json({{"Object", {{"Type", "organization"}, {"ID", kOrg}}},
                    {"Code", "tavo_is_app_enabled"},
                    {"GroupID", cloud ? "conf.cloud" : "conf.onpremise"}}));
  }
  Fault({{"method", "GetBoolValue"}, {"code", "Unavailable"}});
  auto failed = policies->GetOrvoVideoPolicyAutoS2tDisabled(ctx_, kOrg, true);
  EXPECT_FALSE(failed);
}

TEST_F(PeerClientsTest, DlpInspectsForTheConfiguredOrganisation) {
  Config cfg;
  // The organization comes from the application config when the client is made, not from an
  // argument of each call.
  cfg.application.organization = kOrg;
  auto dlp = *NewDlpAdapterClient(testing::PeerEntry(*stack_), cfg, logger_);
  EXPECT_FALSE(dlp->SendTextToInspection(ctx_, "POST", "https://x/y", "hello", {{"record_id", kRecord}}));
  EXPECT_EQ(LastRequest("InspectText"),
            json({{"organization_id", kOrg}, {"mode", "INSPECTION_MODE_FAST"}, {"http_method", "POST"},
                  {"http_url", "https://x/y"}, {"metadata", {{"record_id", kRecord}}}, {"content", "hello"}}));

  auto unset = *NewDlpAdapterClient(testing::PeerEntry(*stack_), Config{}, logger_);
  EXPECT_FALSE(unset->SendTextToInspection(ctx_, "GET", "u", "c", {}));
  // Without a configured organization the request still goes out, carrying an empty id.
  EXPECT_EQ(LastRequest("InspectText")["organization_id"], "");

  // The explicit length of 3 keeps the zero byte in the content; building the string from the
  // literal alone would stop at "a".
  auto resp = dlp->SendFileToInspection(ctx_, "PUT", "u", "10.0.0.1", "ann", "f.txt", std::string("a\0b", 3));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(LastRequest("SendFileToInspection")["filename"], "f.txt");

  auto plain = std::make_shared<CaptureSink>();
  // A failed text inspection is reported to the plain log sink, which is shared by the whole
  // process, and not to the client's logger.
  SetPlainLogSink(plain);
  Fault({{"method", "InspectText"}, {"code", "PermissionDenied"}, {"message", "no"}});
  Error err = dlp->SendTextToInspection(ctx_, "POST", "u", "c", {});
  // Reset before the first assertion, so a failing check cannot leave this sink installed for
  // later tests.
  SetPlainLogSink(nullptr);
  EXPECT_EQ(err.message(), "rpc error: code = PermissionDenied desc = no");
  auto lines = plain->Records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].dump().find("InspectText error: rpc error: code = PermissionDenied desc = no"), std::string::npos);
}

}  // namespace
}  // namespace castrel
