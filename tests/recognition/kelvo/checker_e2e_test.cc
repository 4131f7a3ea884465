// The kelvo path end to end: the subtitle and summary tasks start
// recognition on the local stack's kelvo service, their checkers poll the
// signature-checking S3 server for the result (stored here by the test, as
// kelvo would) and publish it encrypted beside the record through the peer
// stack. A short cycle period keeps every case to seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "test_support/media_fixtures.h"
#include "runtime/castrel_service.h"
#include "crypto/aes.h"
#include "ops/metrics/result_metrics.h"
#include "devstack/delivery.h"
#include "recognition/kelvo/kelvo_backend.h"
#include "recognition/kelvo/kelvo_client.h"
#include "recognition/kelvo/result_checker.h"
#include "runtime/recognition_table.h"
#include "speech/speech.h"
#include "test_support/local_stack.h"
#include "test_support/string_reader.h"
#include "test_support/s3_repository_wrapper.h"
#include "test_support/subprocess.h"
#include "test_support/wait.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kAnn;
using testing::TempDir;

// A store that answers "not there" at once, so hundreds of empty cycles
// take little time.
class NoResultYet final : public testing::S3RepositoryWrapper {
 public:
  using S3RepositoryWrapper::S3RepositoryWrapper;
  Result<std::unique_ptr<Reader>> GetObject(const Context& ctx, const std::string& key, const std::string& store_id,
                                            const std::vector<std::string>& fallback_ids) override {
    if (store_id == "speech-to-text") return Failf("The specified key does not exist.");
    return target_->GetObject(ctx, key, store_id, fallback_ids);
  }
};

class KelvoCheckerTest : public testing::SpeechStackTest {
 protected:
  void SetUp() override {
    SpeechStackTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    auto kelvo = devstack::KelvoService::Start();
    ASSERT_TRUE(kelvo) << kelvo.error().message();
    kelvo_ = std::move(*kelvo);
    Application& app = cfg_->application;
    app.speech_to_text_enabled = true;
    app.speech_to_text_type = "kelvo";
    app.kelvo_address = kelvo_->address();
    app.task_expiration_time = 60s;
    app.subtitles_check_period = 50ms;
    ports_ = testing::RealPorts(cfg_);
    auto keys = NewRandomKeychain(32, 16);
    ASSERT_TRUE(keys);
    keys_ = *keys;
  }

  void StartCheckers(std::shared_ptr<S3Repository> repo = nullptr) {
    BackendDeps deps = BackendDepsOf(cfg_, ports_, NopLogger());
    if (repo) deps.repo = repo;
    auto c = ResultCheckers::Start({deps, NewKelvoClient({.address = cfg_->application.kelvo_address})});
    ASSERT_TRUE(c) << c.error().message();
    checkers_ = *c;
    const SpeechDeps d{.ports = {.cfg = cfg_,
                                 .repo = ports_.s3_repository,
                                 .orvo = ports_.orvo_api,
                                 .tasks = ports_.task_service,
                                 .capi = ports_.capi,
                                 .kms = ports_.kms,
                                 .logger = NopLogger()},
                       .conference = ports_.conference,
                       .dlp = ports_.dlp_adapter,
                       .recognition = NewKelvoBackend(checkers_)};
    processors_ = NewSpeechProcessors(d);
  }

  // A record under `dir` with its source keychain and file entry; returns
  // the package's request id.
  std::string SeedRecord(const std::string& dir, bool with_keychain = true) {
    record_ = Uuid::NewRandom().str();
    file_id_ = Uuid::NewRandom().str();
    dir_key_ = dir;
    json record = {{"record_id", record_}, {"user_id", kAnn}};
    if (with_keychain) {
      record["source_enc_key"] = keys_.KeyHexString();
      record["source_enc_iv"] = keys_.InitVectorHexString();
    }
    EXPECT_TRUE(stack_->state().Seed(
        {{"records", json::array({record})},
         {"record_files",
          json::array({{{"id", file_id_}, {"record_id", record_}, {"file_data", {{"s3_id", "records"}}}}})}}));
    return file_id_;
  }

  // Runs a subtitle (or summary) task for the last record; returns its id.
  std::string RunTask(std::string_view type) {
    json meta = {{"record_id", record_},
                 {"record_file_id", file_id_},
                 {"sfp_request_id", file_id_},
                 {"s3_data", {{"id", "uploads"}, {"path", dir_key_ + "/video.mp4"}}}};
    auto queued = stack_->state().EnqueueTask({{"task_type", std::string(type)}, {"record_id", record_},
                                               {"metadata", meta}, {"created_at", "2026-01-02T03:04:05Z"}});
    EXPECT_TRUE(queued);
    const std::string id = (*queued)["id"];
    auto task = ports_.task_service->GetCustomTaskByID(Context::Background(), *Uuid::Parse(id));
    EXPECT_TRUE(task) << task.error().message();
    auto& processor = *processors_.find(type)->second;
    Error e = processor.Process(Context::Background(), *task, dir_.path() + "/task");
    EXPECT_FALSE(e) << e.message();
    processor.Reported(*task, e);  // as the task loop does once it has reported
    return id;
  }

  // Enqueues a subtitle task for the last record, as RunTask, for the task
  // loop to fetch; returns its id.
  std::string EnqueueSubtitles() {
    json meta = {{"record_id", record_},
                 {"record_file_id", file_id_},
                 {"sfp_request_id", file_id_},
                 {"s3_data", {{"id", "uploads"}, {"path", dir_key_ + "/video.mp4"}}}};
    auto queued = stack_->state().EnqueueTask({{"task_type", std::string(kConvertSubtitlesTask)},
                                               {"record_id", record_},
                                               {"metadata", meta}});
    EXPECT_TRUE(queued);
    return queued ? (*queued)["id"].get<std::string>() : "";
  }

  json WaitStatus(const std::string& id, std::string_view final_prefix = "job_", std::chrono::seconds limit = 20s) {
    json t;
    (void)testing::WaitUntil(
        [&] {
          t = stack_->state().Get("tasks", id);
          const std::string s = t["status"];
          return s == "job_success" || s == "job_error";
        },
        limit, 20ms);
    return t;
  }

  // openssl's own reading of a published, encrypted document.
  std::string Decrypt(const std::string& ciphertext) {
    TempDir t;
    const std::string in = t.Write("doc.enc", ciphertext);
    CommandResult r = RunCommand(Context::Background(),
                                 "openssl enc -d -aes-256-ofb -K " + keys_.KeyHexString() + " -iv " +
                                     keys_.InitVectorHexString() + " -in " + ShellQuote(in));
    EXPECT_FALSE(r.err) << r.err.message();
    return r.output;
  }

  std::vector<std::string> Journal() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(ResultCheckers::JournalDir(cfg_->application), ec))
      if (e.is_regular_file()) out.push_back(e.path().filename());
    return out;
  }

  json FileData() { return stack_->state().Get("record_files", file_id_)["file_data"]; }

  std::unique_ptr<devstack::KelvoService> kelvo_;
  Keychain keys_;
  std::shared_ptr<ResultCheckers> checkers_;
  ProcessorTable processors_;
  std::string record_, file_id_, dir_key_;
};

const json kResult = {{"data",
                       {{{"dttm_start", "00:00:01"}, {"dttm_end", "00:00:02"}, {"text", "hello"},
                         {"speakers", {{{"id", kAnn}}}}, {"emotion_id", "5"}}}}};

// Subtitles and summary of one package, each result stored after its
// checker started: both are published encrypted, neither takes the other's
// file, and the tasks end successful with the file data pointing at them.
TEST_F(KelvoCheckerTest, ResultsStoredLaterArePublishedEncrypted) {
  StartCheckers();
  Store("rec/k/speech.json", std::string("{\"user_id\":\"") + kAnn + "\"}\n", "uploads");
  const std::string req = SeedRecord("rec/k");
  const double announced = RecognitionRequestsAnnounced().Value({"kelvo"}).value_or(0);
  const double published = RecognitionResultsPublished().Value({"kelvo"}).value_or(0);
  const std::string subtitles = RunTask(kConvertSubtitlesTask);
  const std::string summary = RunTask(kConvertSubtitlesSummarizationTask);
  EXPECT_EQ(Journal().size(), 2u);
  EXPECT_EQ(RecognitionRequestsAnnounced().Value({"kelvo"}).value_or(0), announced + 2);
  std::this_thread::sleep_for(300ms);  // a few empty cycles first
  EXPECT_EQ(stack_->state().Get("tasks", subtitles)["status"], "job_processing");
  Store(req + "/asr.json", kResult.dump());
  Store(req + "/summary.json", R"({"summary":"greetings"})");

  ASSERT_EQ(WaitStatus(subtitles)["status"], "job_success");
  ASSERT_EQ(WaitStatus(summary)["status"], "job_success");
  // Counted as the publication returns, just after the status is set.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return RecognitionResultsPublished().Value({"kelvo"}).value_or(0) == published + 2; }, 5s));
  const json doc = json::parse(Decrypt(Read("rec/k/subtitles.json")));
  EXPECT_EQ(doc["data"][0]["text"], "hello");
  EXPECT_EQ(doc["data"][0]["speakers"][0]["name"], "Ann");
  EXPECT_EQ(Decrypt(Read("rec/k/summary.json")), R"({"summary":"greetings"})");
  EXPECT_EQ(FileData()["subtitles_json"], "rec/k/subtitles.json");
  EXPECT_EQ(FileData()["summary"], "rec/k/summary.json");
  const json emotions = stack_->state().Snapshot().value("emotions", json::array());
  ASSERT_GE(emotions.size(), 1u);
  EXPECT_EQ(emotions[0]["created_at"], "2026-01-02T03:04:06Z");

  // Both asked kelvo with "ALL"; the checkers ended and left nothing behind.
  auto requests = kelvo_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body)["uri"], req + "/asr.wav");
  EXPECT_TRUE(testing::WaitUntil([&] { return checkers_->pending() == 0; }, 5s)) << checkers_->pending();
  EXPECT_EQ(Journal(), std::vector<std::string>{});
}

// Through the real task loop: the loop's success report for the start task
// lands first (here made slow to arrive), then the checker's "processing",
// and the checker's outcome is the task's last status, whether the result is
// published or the checker expires.
TEST_F(KelvoCheckerTest, LoopReportComesBeforeTheCheckerStatuses) {
  struct Case {
    const char* name;
    bool result_stored;
    std::chrono::nanoseconds expiration;
    std::string last;
  };
  const std::vector<Case> cases = {{"published", true, 60s, "job_success"},
                                   {"expired", false, 0s, "job_error"}};
  cfg_->application.max_tasks_processing_count = 2;
  cfg_->application.scanning_for_new_tasks_time = 20ms;
  StartCheckers();
  auto service = NewCastrelService(cfg_, ports_.task_service, processors_, NopLogger(), nullptr);
  std::thread loop([&] { (void)service->Start(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->application.task_expiration_time = c.expiration;
    const std::string req = SeedRecord(std::string("rec/order-") + c.name);
    // A result already there: the subtitles start asks kelvo nothing and the
    // checker's first cycle publishes at once.
    if (c.result_stored) Store(req + "/asr.json", kResult.dump());
    ASSERT_TRUE(stack_->state().AddFault({{"method", "UpdateTaskStatusSuccess"}, {"delay_ms", 300}, {"times", 1}}));
    const std::string id = EnqueueSubtitles();
    (void)testing::WaitUntil(
        [&] {
          const json task = stack_->state().Get("tasks", id);
          return task["status_history"].size() >= 4 && task["status"] != "job_processing";
        },
        20s, 20ms);
    std::this_thread::sleep_for(300ms);  // nothing more may follow
    const json task = stack_->state().Get("tasks", id);
    std::vector<std::string> history;
    for (const auto& h : task["status_history"]) history.push_back(h["status"]);
    // Fetch, the loop's report, the checker's processing, its outcome.
    const std::vector<std::string> want = {"job_processing", "job_success", "job_processing", c.last};
    ASSERT_GE(history.size(), want.size()) << task.dump();
    EXPECT_EQ(std::vector<std::string>(history.end() - 4, history.end()), want) << task.dump();
  }
  service->BeginStop();
  loop.join();
  service->FinishStop(std::chrono::milliseconds(500));
}

// A DLP adapter that never answers holds up no record's publication: the
// submissions wait on threads of their own, each to its own deadline (20 s
// here, longer than the wait for the publications).
TEST_F(KelvoCheckerTest, HungDlpAdapterDelaysNoPublication) {
  cfg_->application.speech_to_text_dlp_inspection_enabled = true;
  cfg_->services.grpc["dpl_adapter_service"].request_time_out = 20s;
  ASSERT_TRUE(stack_->state().AddFault({{"method", "InspectText"}, {"delay_ms", 600000}, {"times", 0}}));
  StartCheckers();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string req = SeedRecord("rec/dlp-" + std::to_string(i));
    Store(req + "/asr.json", kResult.dump());
    ids.push_back(RunTask(kConvertSubtitlesTask));
  }
  for (const auto& id : ids) EXPECT_EQ(WaitStatus(id, "job_", 5s)["status"], "job_success") << id;
  EXPECT_FALSE(stack_->state().Calls("InspectText", 0).empty());
}

// The first two uploads of results fail.
class FlakyUploads final : public testing::S3RepositoryWrapper {
 public:
  using S3RepositoryWrapper::S3RepositoryWrapper;
  std::atomic<int> calls{0};
  Error UploadFileByPathByS3ID(const Context& ctx, const std::string& key, const std::string& local_path,
                               const std::string& store_id) override {
    if (++calls <= 2) return Error::New("S3 error: store down");
    return target_->UploadFileByPathByS3ID(ctx, key, local_path, store_id);
  }
};

// The checker's failure policy: a stage that fails (the upload twice, then
// the record file data once) is tried again, whole, in a later cycle, and the
// task reads nothing but processing until the result is in place. The file
// data is written before the status, so "success" is said once, when the
// record already points at the result.
TEST_F(KelvoCheckerTest, FailedPublicationStagesAreTriedAgainNextCycle) {
  auto flaky = std::make_shared<FlakyUploads>(ports_.s3_repository);
  StartCheckers(flaky);
  const std::string req = SeedRecord("rec/retry");
  ASSERT_TRUE(stack_->state().AddFault({{"method", "UpdateRecordFileData"}, {"code", 14}, {"message", "down"}}));
  Store(req + "/asr.json", kResult.dump());
  const std::string id = RunTask(kConvertSubtitlesTask);
  const json task = WaitStatus(id);
  ASSERT_EQ(task["status"], "job_success") << task.dump();
  EXPECT_GE(flaky->calls.load(), 4);  // two failed, one before the refused file data, one after
  std::vector<std::string> history;
  for (const auto& h : task["status_history"]) history.push_back(h["status"]);
  EXPECT_EQ(std::count(history.begin(), history.end(), "job_error"), 0) << task.dump();
  EXPECT_EQ(std::count(history.begin(), history.end(), "job_success"), 1) << task.dump();
  EXPECT_EQ(FileData()["subtitles_json"], "rec/retry/subtitles.json");
  EXPECT_EQ(json::parse(Decrypt(Read("rec/retry/subtitles.json")))["data"][0]["text"], "hello");
  EXPECT_TRUE(testing::WaitUntil([&] { return Journal().empty(); }, 5s)) << ::testing::PrintToString(Journal());
}

// How a checker ends without a result.
TEST_F(KelvoCheckerTest, CheckersEndWithoutAResult) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds expiration;
    std::chrono::nanoseconds period;
    std::string check_body;  // kelvo's state answer; default "IN_PROGRESS"
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"never stored", 400ms, 50ms, "", "checking time is expired"},
      {"no expiration time", 0s, 10s, "", "checking time is expired"},
      {"failed at the hourly query", 60s, 2ms, R"({"request_id":"r","status":"FAILED","error":"no speech"})",
       "no speech"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->application.task_expiration_time = c.expiration;
    cfg_->application.subtitles_check_period = c.period;
    devstack::KelvoService::Faults f;
    f.check_body = c.check_body;
    kelvo_->SetFaults(f);
    StartCheckers(std::make_shared<NoResultYet>(ports_.s3_repository));
    SeedRecord(std::string("rec/") + c.name);
    const auto started = std::chrono::steady_clock::now();
    const std::string id = RunTask(kConvertSubtitlesTask);
    const json task = WaitStatus(id);
    EXPECT_EQ(task["status"], "job_error");
    EXPECT_EQ(task["error"], c.want_error);
    if (!c.check_body.empty()) {
      // Kelvo's state is asked in cycle 359 only, not before.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 359 * c.period);
      int queries = 0;
      for (const auto& r : kelvo_->requests()) queries += r.path.starts_with("/ai/check_task/");
      EXPECT_EQ(queries, 1);
    }
    checkers_->Stop();
  }
}

// The same task started twice (handed out again) has two checkers, each
// with its own journal entry and work directory: the first to end takes
// nothing of the other's. A journal entry left half written is removed.
TEST_F(KelvoCheckerTest, TwoStartsOfOneTaskKeepTheirOwnState) {
  std::filesystem::create_directories(ResultCheckers::JournalDir(cfg_->application));
  std::ofstream(ResultCheckers::JournalDir(cfg_->application) + "/cut.json.tmp") << "{\"dead";
  cfg_->application.subtitles_check_period = 100ms;
  StartCheckers();
  EXPECT_EQ(Journal(), std::vector<std::string>{});
  const std::string req = SeedRecord("rec/twice");
  const std::string id = RunTask(kConvertSubtitlesTask);
  auto task = ports_.task_service->GetCustomTaskByID(Context::Background(), *Uuid::Parse(id));
  ASSERT_TRUE(task);
  auto& processor = *processors_.find(kConvertSubtitlesTask)->second;
  ASSERT_FALSE(processor.Process(Context::Background(), *task, dir_.path() + "/task"));
  processor.Reported(*task, {});
  ASSERT_EQ(Journal().size(), 2u);
  Store(req + "/asr.json", kResult.dump());
  ASSERT_EQ(WaitStatus(id)["status"], "job_success");
  // Both publish and end.
  (void)testing::WaitUntil([&] { return Journal().empty(); }, 10s);
  EXPECT_EQ(Journal(), std::vector<std::string>{});
  EXPECT_EQ(stack_->state().Calls("UpdateRecordFileData", 0).size(), 2u);
  EXPECT_EQ(testing::FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
}

// A result that appears once its task failed elsewhere is refused: nothing
// is published, the status stays, the refusal is counted and the checker
// ends.
TEST_F(KelvoCheckerTest, AResultForAFinalTaskIsRefused) {
  StartCheckers();
  const double before = RecognitionResultsRefused().Value({"kelvo", "final task"}).value_or(0);
  const std::string req = SeedRecord("rec/final");
  const std::string id = RunTask(kConvertSubtitlesTask);
  ASSERT_TRUE(testing::WaitUntil([&] { return stack_->state().Get("tasks", id)["status"] == "job_processing"; }, 10s));
  ASSERT_FALSE(ports_.task_service->UpdateTaskStatusToError(Context::Background(), *Uuid::Parse(id), "elsewhere"));
  Store(req + "/asr.json", kResult.dump());
  ASSERT_TRUE(testing::WaitUntil([&] { return Journal().empty(); }, 10s));
  EXPECT_EQ(RecognitionResultsRefused().Value({"kelvo", "final task"}).value_or(0), before + 1);
  EXPECT_EQ(stack_->state().Calls("UpdateRecordFileData", 0).size(), 0u);
  const json task = stack_->state().Get("tasks", id);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_EQ(task["error"], "elsewhere");
}

// A record without a source keychain: with encryption off its result is
// published plain; with encryption on the task fails at once, saying why,
// instead of failing every cycle until the deadline.
TEST_F(KelvoCheckerTest, RecordWithoutKeychain) {
  StartCheckers();
  cfg_->application.should_encrypt = false;
  std::string req = SeedRecord("rec/plain", false);
  Store(req + "/asr.json", kResult.dump());
  std::string id = RunTask(kConvertSubtitlesTask);
  ASSERT_EQ(WaitStatus(id)["status"], "job_success");
  EXPECT_EQ(json::parse(Read("rec/plain/subtitles.json"))["data"][0]["text"], "hello");

  cfg_->application.should_encrypt = true;
  req = SeedRecord("rec/nokeys", false);
  Store(req + "/asr.json", kResult.dump());
  id = RunTask(kConvertSubtitlesTask);
  const json task = WaitStatus(id);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_EQ(task["error"], "record " + record_ + " has no source keychain: its recognition result cannot be encrypted");
  EXPECT_EQ(Read("rec/nokeys/subtitles.json"), "<absent>");
}

// A worker stopped while a checker is pending leaves it in the journal; the
// next start resumes it and the result stored meanwhile is published.
TEST_F(KelvoCheckerTest, RestartedWorkerResumesPendingCheckers) {
  StartCheckers();
  const std::string req = SeedRecord("rec/restart");
  const std::string id = RunTask(kConvertSubtitlesTask);
  std::this_thread::sleep_for(200ms);
  checkers_->Stop();
  checkers_.reset();
  processors_.clear();
  ASSERT_EQ(Journal().size(), 1u);
  Store(req + "/asr.json", kResult.dump());
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(stack_->state().Get("tasks", id)["status"], "job_success");

  StartCheckers();
  ASSERT_EQ(WaitStatus(id)["status"], "job_success");
  EXPECT_EQ(json::parse(Decrypt(Read("rec/restart/subtitles.json")))["data"][0]["text"], "hello");
  EXPECT_EQ(kelvo_->requests().size(), 1u);  // resumed, not started again
}

}  // namespace
}  // namespace castrel
