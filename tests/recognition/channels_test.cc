// The recognition channels against the local stack's back ends: the Kafka
// request writer on the mock broker, the SFP client on the HTTPS drop that
// requires a client certificate, the kelvo client on the HTTP service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "devstack/delivery.h"
#include "devstack/kafka_broker.h"
#include "recognition/kafka/kafka_writer.h"
#include "recognition/kelvo/kelvo_client.h"
#include "recognition/sfp/sfp.h"
#include "recognition/kelvo/kelvo.h"
#include "test_support/fake_orvo_api.h"
#include "test_support/fake_peers.h"
#include "test_support/fake_s3_repository.h"
#include "test_support/kafka_reader.h"
#include "test_support/log_capture.h"
#include "test_support/loopback.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using devstack::ReadText;

// A peer that takes each connection and closes it at once, answering nothing.
class ClosingPeer {
 public:
  // Sets fd_ and port_ before the thread starts, since the thread's loop reads fd_. The loop ends
  // at the first accept that fails, which is how the destructor stops it.
  ClosingPeer() {
    const auto listener = testing::ListenOnLoopback(8);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        linger l{1, 0};  // close with a reset
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
      }
    });
  }
  // The shutdown makes the accept that the thread is blocked in fail, on Linux, so the loop ends
  // and the join below can return.
  ~ClosingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // A std::thread that is still joinable when it is destroyed terminates the process, so the
    // join has to come before the members go.
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each id repeats its own digit, so a mix-up between task, record, request and record file shows
// at once in a failed comparison.
const Uuid kTask = *Uuid::Parse("11111111-1111-4111-8111-111111111111");
const Uuid kRecord = *Uuid::Parse("22222222-2222-4222-8222-222222222222");
const Uuid kRequest = *Uuid::Parse("33333333-3333-4333-8333-333333333333");
const Uuid kRecordFile = *Uuid::Parse("44444444-4444-4444-8444-444444444444");

// ---- Kafka ----

TEST(KafkaRequests, SendJSONAndSendCarryKeyHeaderAndExactValue) {
  auto broker = devstack::KafkaBroker::Start();
  ASSERT_TRUE(broker);
  // An Error is true when something failed, so ASSERT_FALSE here means success. Results that hold
  // a value, such as the broker above, are true on success and are checked the other way round.
  ASSERT_FALSE((*broker)->CreateTopic("s2t-requests", 2));
  Config cfg;
  KafkaTopicConfig t;
  t.topic_name = "s2t-requests";
  t.writer_batch_size = 10;
  t.writer_timeout = 5s;
  cfg.infrastructure.kafka["main"].hosts = {(*broker)->bootstrap()};
  cfg.infrastructure.kafka["main"].topics[kSpeechRequestsTopicKey] = t;
  auto writer = NewKafkaRecognitionWriter(cfg);
  ASSERT_TRUE(writer) << writer.error().message();

  // An ordered_json keeps the order of insertion, which the exact comparison below depends on. The
  // quotes inside the path make the escaping visible.
  nlohmann::ordered_json doc = {{"record_id", kRecord.str()}, {"s3_path", "rec/asr \"1\".wav"}};
  ASSERT_FALSE((*writer)->SendJSON(Context::Background(), kTask, doc));
  ASSERT_FALSE((*writer)->Send(Context::Background(), kTask, kRecord, "rec/asr.wav"));

  auto got = testing::ReadAll((*broker)->bootstrap(), "s2t-requests", 2, 2);
  ASSERT_EQ(got.size(), 2u);
  // Offsets count within one partition, so this sort gives the order of sending only because both
  // messages share a partition, which the next check confirms.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  EXPECT_EQ(got[0].partition, got[1].partition);  // one key, one partition
  for (const auto& m : got) {
    EXPECT_EQ(m.key, kTask.str());
    // Must be fatal, because the lines below index the first header.
    ASSERT_EQ(m.headers.size(), 1u);
    EXPECT_EQ(m.headers[0].key, "rqId");
    EXPECT_EQ(m.headers[0].value, kTask.str());
  }
  EXPECT_EQ(got[0].value,
            R"({"record_id":"22222222-2222-4222-8222-222222222222","s3_path":"rec/asr \"1\".wav"})");
  // Send writes its value in a fixed layout with tabs and line breaks, unlike the compact text
  // that SendJSON makes of a document. Whitespace is part of what is compared.
  const std::string templ =
      "{\n\t\t\"record_id\":\"22222222-2222-4222-8222-222222222222\",\n\t\t\"s3_path\":\"rec/asr.wav\"\n    }";
  EXPECT_EQ(got[1].value, templ);
  // Guards the expected text itself: 44 less 4 is 40 characters of fixed text, plus 36 for the
  // UUID and 11 for the path, 87 in all.
  EXPECT_EQ(templ.size(), 44u + 36u + std::string("rec/asr.wav").size() - 4u);
}

TEST(KafkaRequests, WriterNeedsTheMainConnection) {
  Config cfg;
  auto writer = NewKafkaRecognitionWriter(cfg);
  // Fatal, since the error may be read only when there is no writer.
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), "kafka connection \"main\" is not configured");
}

TEST(KafkaRequests, InvalidUtf8IsAMarshalError) {
  auto broker = devstack::KafkaBroker::Start();
  ASSERT_TRUE(broker);
  Config cfg;
  KafkaTopicConfig t;
  t.topic_name = "s2t";
  t.writer_batch_size = 1;
  t.writer_timeout = 1s;
  cfg.infrastructure.kafka["main"].hosts = {(*broker)->bootstrap()};
  cfg.infrastructure.kafka["main"].topics[kSpeechRequestsTopicKey] = t;
  auto writer = NewKafkaRecognitionWriter(cfg);
  ASSERT_TRUE(writer);
  // The byte 0xff cannot occur in UTF-8, and nlohmann's default dump throws on it. The caller must
  // get this as a returned Error, not as an exception.
  Error err = (*writer)->SendJSON(Context::Background(), kTask, nlohmann::ordered_json{{"s3_path", "\xff"}});
  EXPECT_TRUE(err.Contains("invalid UTF-8")) << err.message();
}

// ---- SFP ----

class SfpDrop : public ::testing::Test {
 protected:
  // Runs once for the suite, so the certificates are made once and shared. They live in dir_,
  // which must therefore last as long as the tests do.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto ca = devstack::MakeTestCA(dir_->path());
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = new devstack::TestCA(*ca);
  }
  // Deleting a null pointer does nothing, so this also holds when the set-up stopped before the CA
  // was made.
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  // Tests also call this in mid-test to start over: the service is replaced, so its counts and
  // faults are new, and the URLs, certificate and key settings are written again. The log sink is
  // not replaced and keeps the lines from before.
  void SetUp() override {
    auto s = devstack::SfpService::Start(*ca_);
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
    cfg_.application.sfp.upload_file_url = service_->upload_url();
    cfg_.application.sfp.status_url = service_->status_url();
    // The CA and key as files, the certificate as text: both forms are read.
    cfg_.application.sfp.ssl_ca = ca_->ca_cert;
    cfg_.application.sfp.ssl_cert = ReadText(ca_->client_cert);
    cfg_.application.sfp.ssl_private_key = ca_->client_key;
    // 300,000 filler bytes and the three of the tail make the 300,003 that the upload test expects
    // as size.
    archive_ = dir_->Write("archive.zip", std::string(300000, 'z') + "end");
  }

  // Builds a new client from cfg_ on each call, so a test changes cfg_ first and calls this
  // afterwards. It polls every 20 ms for at most 20 attempts, which keeps a drop that does not
  // complete to a fraction of a second of waiting.
  std::shared_ptr<SFP> Client(HttpLimits limits = {}) {
    return InitSFP(Context::Background(), cfg_, logger_, {20ms, 20, limits});
  }

  static testing::TempDir* dir_;
  static devstack::TestCA* ca_;
  std::unique_ptr<devstack::SfpService> service_;
  Config cfg_;
  std::string archive_;
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  // Declared after sink_ because members are initialised in order of declaration and this one
  // takes the sink.
  std::shared_ptr<const Logger> logger_ = Logger::Create({}, sink_, {});
};
testing::TempDir* SfpDrop::dir_ = nullptr;
devstack::TestCA* SfpDrop::ca_ = nullptr;

TEST_F(SfpDrop, UploadCarriesTheFourHeadersAndTheBytesThenWaitsForCompletion) {
  service_->SetFaults({.pending_queries = 2});
  ASSERT_FALSE(Client()->UploadFile(Context::Background(), kRequest, archive_));
  auto ups = service_->uploads();
  // Fatal, because the checks below index the first upload.
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].uuid, kRequest.str());
  EXPECT_EQ(ups[0].file_name, "archive.zip");
  EXPECT_EQ(ups[0].file_size, "300003");
  EXPECT_EQ(ups[0].content_type, "application/octet-stream");
  EXPECT_EQ(ups[0].bytes, 300003u);
  // The digest comes from a separate program, so it does not rest on the code under test.
  // sha256sum prints 64 hex digits and then the file name, hence the cut.
  std::string digest = RunCommand(Context::Background(), "sha256sum " + ShellQuote(archive_)).output;
  EXPECT_EQ(digest.substr(0, 64), ups[0].sha256);
  EXPECT_EQ(service_->status_queries(), 3);  // two in progress, then complete
  EXPECT_TRUE(sink_->Has("sfp file upload completed"));
}

// One row of the outcome table: the faults to plant, the error text expected and how many status
// queries the client should have made.
struct WaitCase {
  const char* name;
  devstack::SfpService::Faults faults;
  std::string want;  // "" for success
  int queries;       // status queries made; -1: not checked
};

// A refused upload ends the call before a status query is made. After an accepted one, completion
// is a substring match, so NOTCOMPLETEDYET counts as done at the first query. An HTTP 500 does not
// count even when its body says COMPLETED, and the client goes on polling until its 20 attempts
// are used up.
TEST_F(SfpDrop, UploadAndWaitOutcomes) {
  const WaitCase cases[] = {
      {"refused upload", {.upload_status = 403}, "Failed to upload file to sfp: 403", 0},
      {"COMPLETED inside a longer body", {.never_complete = true, .status_body = "state=NOTCOMPLETEDYET"}, "", 1},
      {"never completes", {.never_complete = true}, "SFP status request timeout", 20},
      {"500 with COMPLETED body", {.status_code = 500, .status_body = "COMPLETED"}, "SFP status request timeout",
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row, so that the query count starts at zero again.
    SetUp();
    service_->SetFaults(c.faults);
    Error err = Client()->UploadFile(Context::Background(), kRequest, archive_);
    EXPECT_EQ(err ? err.message() : "", c.want);
    EXPECT_EQ(service_->status_queries(), c.queries);
  }
  // These lines come from different rows of the table; they are all found here because SetUp
  // leaves the sink alone.
  EXPECT_TRUE(sink_->Has("Request status code error: 403"));
  EXPECT_TRUE(sink_->Has("Response status error: 500 Internal Server Error"));
  EXPECT_TRUE(sink_->Has("Failed to check status"));
}

// The waits between status queries end at the caller's deadline and at the
// stop, well before the next query would go out.
TEST_F(SfpDrop, StatusWaitEndsAtTheDeadlineAndAtTheStop) {
  // Atomic because the stopper thread sets it while the client, waiting in the test's own thread,
  // reads it through the stopping callback.
  std::atomic<bool> stopping{false};
  struct Case {
    const char* name;
    bool stop;  // else the task's deadline passes
    std::string want;
  };
  const Case cases[] = {
      {"task deadline", false, "SFP status wait ended: context deadline exceeded"},
      {"worker stops", true, "SFP status wait ended: the worker is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A row that stops the worker leaves the flag set, and a row after it would begin already
    // stopped.
    stopping = false;
    service_->SetFaults({.never_complete = true});
    // A period of 3 s is far longer than the 300 ms after which either row ends the wait, so a
    // wait that ignored the deadline or the stop would show in the elapsed time.
    auto client = InitSFP(Context::Background(), cfg_, logger_,
                          {.poll_period = 3s, .attempts = 2, .stopping = [&] { return stopping.load(); }});
    // Stays empty in the deadline row. A jthread joins when it goes out of scope, so it is
    // finished before the next row resets the flag and before the flag is destroyed.
    std::jthread stopper;
    if (c.stop)
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        stopping = true;
      });
    const auto t0 = std::chrono::steady_clock::now();
    Error err = client->UploadFile(c.stop ? Context::Background() : Context::Background().WithTimeout(300ms),
                                   kRequest, archive_);
    // 2.5 s lies between the 300 ms at which the wait should end and the 3 s at which the first
    // period would be over.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_EQ(err.message(), c.want);
    // Zero, because the client waits one period before its first query, and here that wait is cut
    // short.
    EXPECT_EQ(service_->status_queries(), 0);
  }
}

// Only the certificate is taken away; the key and the CA stay set. The refusal comes back as the
// error of the PUT, and the service must not have recorded an upload.
TEST_F(SfpDrop, ClientWithoutCertificateIsRefused) {
  cfg_.application.sfp.ssl_cert.clear();
  Error err = Client()->UploadFile(Context::Background(), kRequest, archive_);
  EXPECT_TRUE(err.Contains("Put \"" + service_->upload_url() + "\"")) << err.message();
  EXPECT_TRUE(service_->uploads().empty());
}

TEST_F(SfpDrop, BadSettingsAndPeersFailClearly) {
  // A key that does not pair: no client, each call says why.
  cfg_.application.sfp.ssl_private_key = ca_->stray_key;
  EXPECT_TRUE(Client()->UploadFile(Context::Background(), kRequest, archive_).Contains("do not pair"));
  // Puts the matching key back and starts a new service, so the cases below fail for their own
  // reasons and not for the stray key.
  SetUp();

  // A missing archive.
  Error missing = Client()->UploadFile(Context::Background(), kRequest, dir_->path() + "/none.zip");
  EXPECT_TRUE(missing.Contains("no such file or directory") || missing.Contains("No such file")) << missing.message();
  // The log line says archive.zip although the path asked for ends in none.zip, so the name in it
  // is not taken from that path.
  EXPECT_TRUE(sink_->Has("No such file archive.zip"));

  // A drop that accepts the body and then hangs is left after the stall time-out.
  service_->SetFaults({.answer_delay = 3000ms});
  auto t0 = std::chrono::steady_clock::now();
  // Connecting and stalling are each limited to 1 s while the answer takes 3 s. The archive is
  // four bytes, so practically all the time is spent waiting for the answer.
  Error hung = Client({1000ms, std::chrono::seconds(1)})
                   ->UploadFile(Context::Background(), kRequest, dir_->Write("small.zip", "tiny"));
  EXPECT_TRUE(hung.Contains("Put \"")) << hung.message();
  // Below the 3 s delay of the answer, so passing means that the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2800ms);

  // Nothing listening, or a peer that resets: the call fails, it does not hang.
  ClosingPeer resetting;
  // The first URL relies on nothing listening on port 1 of the loopback, which gives a refused
  // connection; the second reaches a peer that accepts and then resets.
  for (std::string url : {std::string("https://127.0.0.1:1/upload"),
                          "https://127.0.0.1:" + std::to_string(resetting.port()) + "/upload"}) {
    cfg_.application.sfp.upload_file_url = url;
    Error err = Client()->UploadFile(Context::Background(), kRequest, archive_);
    EXPECT_TRUE(err.Contains("Put \"" + url + "\": ")) << err.message();
  }
  // Covers what the whole test logged, the failure with the stray key included: no PEM text of a
  // key may reach the log.
  for (const auto& line : sink_->lines()) EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
}

// ---- kelvo ----

class Kelvo : public ::testing::Test {
 protected:
  // Lines up the ids that a start follows: the task's metadata names the record and the SFP
  // request, and the fake API holds the record with its file. The callback only collects the
  // checks in checks_, so a test can see what would be polled without a checker running.
  void SetUp() override {
    auto k = devstack::KelvoService::Start();
    ASSERT_TRUE(k);
    service_ = std::move(*k);
    auto cfg = std::make_shared<Config>();
    cfg->application.kelvo_address = service_->address();
    // The source of the deadline that the subtitles test looks for in the check.
    cfg->application.task_expiration_time = 24h;
    Record r;
    r.id = kRecord.str();
    RecordFile f;
    f.id = kRecordFile;
    f.record_id = kRecord;
    orvo_->AddRecord(r, f);
    ConvertSubtitlesTaskMetadata meta;
    meta.record_id = kRecord;
    meta.sfp_request_id = kRequest;
    task_.id = kTask;
    task_.metadata = ToJson(meta);
    client_ = std::make_unique<KelvoClient>(KelvoDeps{
        cfg, repo_, orvo_, tasks_, logger_, [this](KelvoCheck c) { checks_.push_back(std::move(c)); },
        NewKelvoClient({.address = cfg->application.kelvo_address, .limits = {500ms, std::chrono::seconds(1)}}),
        nullptr});
    SetPlainLogSink(sink_);
  }
  // The plain log sink is set outside the fixture's own objects, so it must be unset here or it
  // would stay in place after this test.
  void TearDown() override { SetPlainLogSink(nullptr); }

  std::unique_ptr<devstack::KelvoService> service_;
  std::shared_ptr<testing::FakeS3Repository> repo_ = std::make_shared<testing::FakeS3Repository>();
  std::shared_ptr<testing::FakeOrvoAPI> orvo_ = std::make_shared<testing::FakeOrvoAPI>();
  std::shared_ptr<testing::FakeTaskService> tasks_ = std::make_shared<testing::FakeTaskService>();
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<const Logger> logger_ = Logger::Create({}, sink_, {});
  std::vector<KelvoCheck> checks_;
  CustomTask task_;
  // Declared last and so destroyed first, while the service, the fakes and the checks_ that its
  // callback writes to still exist.
  std::unique_ptr<KelvoClient> client_;
};

// One row of the start table: what the service answers and the error expected, empty for success.
struct StartCase {
  const char* name;
  devstack::KelvoService::Faults faults;
  std::string want;
};

// The status field in the body decides, not the HTTP status: a 500 with OK starts the task. The
// comparison is case-sensitive, so "ok" is an error, and a body that is not JSON is quoted in the
// error.
TEST_F(Kelvo, StartRequestAndWhatItsAnswerDecides) {
  const StartCase cases[] = {
      {"OK", {}, ""},
      {"HTTP 500 with status OK", {.status = 500, .start_body = R"({"status":"OK"})"}, ""},
      {"lower-case ok", {.start_body = R"({"request_id":"r","status":"ok","detail":"busy"})"},
       "error requesting kelvo"},
      {"garbage", {.start_body = "<html>"}, "invalid character in kelvo answer \"<html>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checks_.clear();
    service_->SetFaults(c.faults);
    Error err = client_->Start(Context::Background(), "store/dir", "SUMMARY", task_);
    EXPECT_EQ(err ? err.message() : "", c.want);
    // A check is handed over only when the start succeeded; a failed start must leave nothing to
    // poll.
    EXPECT_EQ(checks_.size(), c.want.empty() ? 1u : 0u);
  }
  auto reqs = service_->requests();
  // One request for each of the four rows, as the service is not restarted between them here.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/ai/start_text_recognising_task");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].accept, "application/json");
  // The field record_id carries the id of the record file, not of the record, and the path is
  // built from the SFP request id. Neither the store directory nor the SUMMARY step appears; steps
  // is ALL.
  EXPECT_EQ(reqs[0].body, R"({"record_id":"44444444-4444-4444-8444-444444444444","uri":")" + kRequest.str() +
                              R"(/asr.wav","steps":"ALL"})");
  // The three values are the request id, status and detail of the lower-case row.
  EXPECT_TRUE(sink_->Has("Error requesting kelvo: {r ok busy}"));

  // A service that resets the connection: the start fails with the transport error.
  ClosingPeer resetting;
  auto cfg = std::make_shared<Config>();
  cfg->application.kelvo_address = "http://127.0.0.1:" + std::to_string(resetting.port());
  KelvoClient reset_client({cfg, repo_, orvo_, tasks_, logger_, [](KelvoCheck) {},
                            NewKelvoClient({.address = cfg->application.kelvo_address}), nullptr});
  Error err = reset_client.Start(Context::Background(), "store/dir", "SUMMARY", task_);
  EXPECT_TRUE(err.Contains("Post \"" + cfg->application.kelvo_address + "/ai/start_text_recognising_task\": "))
      << err.message();
  // The sink holds the lines of the whole test, so this one need not come from the failed start
  // just above.
  EXPECT_TRUE(sink_->Has("Task with id " + kTask.str() + " was added to check status"));
}

// A start that kelvo does not answer ends by the task's deadline, not when
// kelvo finally answers.
TEST_F(Kelvo, StartEndsByItsDeadline) {
  service_->SetFaults({.answer_delay = 10s});
  auto cfg = std::make_shared<Config>();
  cfg->application.kelvo_address = service_->address();
  // A client of its own, without the fixture's limits: their stall time-out of 1 s would end the
  // call inside the 5 s bound as well and hide a deadline that is ignored.
  KelvoClient slow({cfg, repo_, orvo_, tasks_, logger_, [this](KelvoCheck c) { checks_.push_back(std::move(c)); },
                    NewKelvoClient({.address = cfg->application.kelvo_address}), nullptr});
  const auto t0 = std::chrono::steady_clock::now();
  Error err = slow.Start(Context::Background().WithTimeout(300ms), "store/dir", "SUMMARY", task_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(err) << "the start waited for the answer";
  // No check may be queued for a start that was not answered.
  EXPECT_TRUE(checks_.empty());
}

TEST_F(Kelvo, SubtitlesStartWithAnExistingResultOnlyStartsTheChecker) {
  // The key is the SFP request id followed by /asr.json, the same one that the check must carry as
  // its result_key.
  repo_->Put("speech-to-text", kRequest.str() + "/asr.json", "{}");
  ASSERT_FALSE(client_->Start(Context::Background(), "store/dir", "S2T", task_));
  EXPECT_TRUE(service_->requests().empty());
  ASSERT_EQ(checks_.size(), 1u);
  EXPECT_EQ(checks_[0].result_key, kRequest.str() + "/asr.json");
  EXPECT_EQ(checks_[0].store_dir, "store/dir");
  EXPECT_EQ(checks_[0].record_id, kRecord);
  // The fixture's expiration time is 24 hours; asking for more than 23 leaves an hour of slack for
  // the clock moving on during the test.
  EXPECT_GT(checks_[0].deadline, std::chrono::system_clock::now() + 23h);

  // A summary is always requested.
  ASSERT_FALSE(client_->Start(Context::Background(), "store/dir", "SUMMARY", task_));
  // The summary's request is the only one, since the S2T start above made none.
  EXPECT_EQ(service_->requests().size(), 1u);
}

TEST_F(Kelvo, StateQuery) {
  service_->SetFaults({.check_body = R"({"request_id":"r1","status":"FAILED","error":"no speech"})"});
  auto [state, err] = client_->State("S2T", task_);
  EXPECT_FALSE(err);
  EXPECT_EQ(state.status, "FAILED");
  EXPECT_EQ(state.error, "no speech");
  // The path names the record file and the step, not the task.
  EXPECT_EQ(service_->requests().back().path, "/ai/check_task/" + kRecordFile.str() + "/S2T");
  // A FAILED answer that decodes is only returned to the caller; State itself does not write an
  // outcome for the task.
  EXPECT_FALSE(tasks_->outcome(kTask));

  // An answer that cannot be decoded marks the task failed and returns.
  service_->SetFaults({.check_body = "not json"});
  auto [empty, err2] = client_->State("S2T", task_);
  EXPECT_FALSE(err2);  // the status update went through
  EXPECT_EQ(empty.status, "");
  // Fatal, because the next line dereferences the outcome.
  ASSERT_TRUE(tasks_->outcome(kTask));
  EXPECT_TRUE(tasks_->outcome(kTask)->find("invalid character") != std::string::npos);
  EXPECT_TRUE(sink_->Has("Kelvo request error: invalid character"));

  // A service that hangs is left after the stall time-out, and the task marked.
  service_->SetFaults({.answer_delay = 3000ms});
  auto t0 = std::chrono::steady_clock::now();
  auto [none, err3] = client_->State("SUMMARY", task_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2800ms);
  // The outcome set above spoke of an invalid character, so finding the transport error here shows
  // that this query marked the task too.
  EXPECT_TRUE(tasks_->outcome(kTask)->find("Get \"") != std::string::npos) << *tasks_->outcome(kTask);
}

// The HTTP limits of the kelvo and SFP calls come from the configuration,
// with their defaults where a key is absent or not positive, and bind the
// calls: an answer over the configured size fails the start.
TEST_F(Kelvo, HttpLimitsAreConfigured) {
  struct Case {
    const char* name;
    std::string yaml;
    HttpLimits want;
  };
  // The defaults expected are 10 s, 60 s and 1 << 20, which is 1,048,576 bytes. The middle row
  // uses other values for all three keys, so a key that is not read shows.
  const std::vector<Case> cases = {
      {"absent", "application:\n  max_threads_count: 0\n", {10'000ms, 60s, 1 << 20}},
      {"set", "application:\n  http_connect_timeout: 2s\n  http_stall_timeout: 5s\n  http_max_answer_bytes: 16\n",
       {2'000ms, 5s, 16}},
      {"not positive", "application:\n  http_connect_timeout: 0s\n  http_stall_timeout: 0s\n  http_max_answer_bytes: 0\n",
       {10'000ms, 60s, 1 << 20}},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Config for each row, so that a value set by one row cannot pass for the default in the
    // next.
    Config cfg;
    ASSERT_FALSE(ParseCommonConfig(dir.Write("c.yaml", c.yaml), cfg));
    const HttpLimits got = HttpLimitsOf(cfg.application);
    EXPECT_EQ(got.connect_timeout, c.want.connect_timeout);
    EXPECT_EQ(got.stall_timeout, c.want.stall_timeout);
    EXPECT_EQ(got.max_body, c.want.max_body);
  }
  auto cfg = std::make_shared<Config>();
  cfg->application.kelvo_address = service_->address();
  // The service's usual answer has to be longer than 16 bytes for this to fail: a bare
  // {"status":"OK"} is 15 bytes and would fit.
  cfg->application.http_max_answer_bytes = 16;
  KelvoClient small({cfg, repo_, orvo_, tasks_, logger_, [](KelvoCheck) {},
                     NewKelvoClient({.address = cfg->application.kelvo_address, .limits = HttpLimitsOf(cfg->application)}),
                     nullptr});
  Error err = small.Start(Context::Background(), "store/dir", "SUMMARY", task_);
  EXPECT_TRUE(err.Contains("answer longer than 16 bytes")) << err.message();
}

}  // namespace
}  // namespace castrel
