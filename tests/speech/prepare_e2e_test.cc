// Speech-to-text preparation against the real neighbours: the
// signature-checking S3 server, the local peer stack over gRPC, the real
// ffmpeg and unzip. Also the DLP submissions as the peer stack receives them.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/hex.h"
#include "crypto/aes.h"
#include "devstack/delivery.h"
#include "results/dlp.h"
#include "test_support/local_worker_fixture.h"
#include "test_support/string_reader.h"
#include "test_support/subprocess.h"

namespace castrel {
namespace {

using nlohmann::json;
using testing::TempDir;

// SeedRecord makes this user the record's user, Enqueue makes it the task's initiator and the
// seeded event names it as owner, so the expected metadata.json repeats the id under initiator_id
// and owner_id.
constexpr const char* kOwner = "11111111-1111-4111-8111-111111111111";
using testing::kAnn;
constexpr const char* kBob = "33333333-3333-4333-8333-333333333333";
constexpr const char* kEvent = "44444444-4444-4444-8444-444444444444";

// A failing command marks the test as failed but does not end it, so the caller goes on with
// whatever output there was. The string is run as a command line, so callers pass paths through
// ShellQuote.
std::string Shell(const std::string& command) {
  CommandResult r = RunCommand(Context::Background(), command);
  EXPECT_FALSE(r.err) << command << ": " << r.err.message();
  return r.output;
}

class SpeechPrepareTest : public testing::LocalWorkerTest {
 protected:
  static void SetUpTestSuite() { StartSuite(testing::Seconds(4, 160, 90)); }

  // The base part runs first because the lines after it write into cfg_ and seed stack_. Tests
  // then change single fields of the same configuration, for instance to turn the summary off.
  void SetUp() override {
    LocalWorkerTest::SetUp();
    Application& app = cfg_->application;
    app.speech_to_text_enabled = true;
    app.blur_hash_x_component = 4;
    app.blur_hash_y_component = 3;
    app.speech_to_text_summarization_enabled = true;
    // A fatal failure here makes googletest skip the test body. Ids beginning with 5555 or 6666
    // are left out of the users, and tests use them as people who cannot be found.
    ASSERT_TRUE(stack_->state().Seed(
        {{"users", json::array({{{"id", kOwner}, {"name", "Olga"}, {"email", "olga@x.org"}},
                                {{"id", kAnn}, {"name", "Ann"}, {"email", "ann@x.org"}},
                                {{"id", kBob}, {"name", "Bob"}, {"email", "bob@x.org"}}})},
         {"events", json::array({{{"id", kEvent}, {"slug", "weekly-sync"}, {"owner_id", kOwner}}})}}));
  }

  // The package lands in the speech-to-text store.
  std::string Read(const std::string& key, const std::string& store = "speech-to-text") {
    // The qualified name is needed: a plain Read would pick this method again and recurse without
    // end.
    return LocalWorkerTest::Read(key, store);
  }
  std::vector<std::string> Keys(const std::string& prefix, const std::string& store = "speech-to-text") {
    return LocalWorkerTest::Keys(prefix, store);
  }

  // A record with its file entry; returns the record file id.
  std::string SeedRecord(json extra = json::object()) {
    // Both ids are new on each call and overwrite the last pair, so Enqueue refers to the latest
    // record. A second call within a test therefore moves later tasks to another record file and
    // another key prefix.
    record_id_ = Uuid::NewRandom().str();
    file_id_ = Uuid::NewRandom().str();
    // The start time has a fraction on purpose of the checks below: metadata.json is expected to
    // show 05:06:07.25Z, while the DLP headers show 05:06:07Z.
    json record = {{"record_id", record_id_}, {"user_id", kOwner}, {"event_id", kEvent},
                   {"record_start_at", "2026-03-04T05:06:07.250Z"}};
    // Keys in extra win over the defaults, so passing user_id replaces kOwner, and new keys such
    // as source_enc_key are added. This has to come before the seeding.
    record.update(extra);
    // An ASSERT macro returns from a void function and would not compile in a method that returns
    // a string, hence EXPECT.
    EXPECT_TRUE(stack_->state().Seed(
        {{"records", json::array({record})},
         {"record_files", json::array({{{"id", file_id_}, {"record_id", record_id_}, {"file_data", json::object()}}})}}));
    return file_id_;
  }

  // Enqueues a task of `type` for the last seeded record.
  std::string Enqueue(const std::string& type, const std::string& key, const std::string& source = "upload",
                      const std::string& metadata_override = "") {
    // source_record_id stays the same for the whole test while record_id follows the last
    // SeedRecord. Participants and conference keys are seeded under the former, the record and its
    // file under the latter.
    json meta = {{"record_id", record_id_}, {"record_file_id", file_id_}, {"source_record_id", source_record_},
                 {"source", source}, {"s3_data", {{"id", "uploads"}, {"path", key}}}};
    // An override is wrapped as a JSON string and not parsed, so "{not json" travels as plain
    // text. When it is given, meta and with it the key and source arguments have no effect.
    auto task = stack_->state().EnqueueTask({{"task_type", type},
                                             {"record_id", record_id_},
                                             {"initiator_user_id", kOwner},
                                             {"tenant_organization_id", Uuid::NewRandom().str()},
                                             {"metadata", metadata_override.empty() ? meta : json(metadata_override)}});
    EXPECT_TRUE(task) << task.error().message();
    return task ? (*task)["id"].get<std::string>() : "";
  }

  // Runs the oldest waiting task. The subtitle tasks it orders are put on
  // hold so that the next fetch takes the test's next task.
  json RunNext(CastrelService& svc) {
    // The returned task is the state right after the run, before any other task is put on hold.
    json ran = LocalWorkerTest::RunNext(svc);
    // Taken after the run so that it contains the tasks the run has just ordered.
    const json snapshot = stack_->state().Snapshot();
    // The loop copies each task because the snapshot is const and the changed copy is seeded back.
    // Seeding the same id replaces the entry, so the counts from TasksOfType stay right.
    for (json t : snapshot["tasks"]) {
      // Finished tasks are left alone, and so is a waiting preparation task: the first test runs
      // the one that its convert task has ordered.
      if (t["status"] != "job_ready" || t["task_type"] == "convert_audio_to_speech_to_text_task") continue;
      if (t["task_type"] == "convert_task") continue;
      t["status"] = "job_held";
      EXPECT_TRUE(stack_->state().Seed({{"tasks", json::array({t})}}));
    }
    return ran;
  }

  // Tasks of a type in the task service, in creation order.
  std::vector<json> TasksOfType(const std::string& type) {
    // The status is not looked at, so tasks on hold and tasks left by earlier runs of the same
    // test count too.
    std::vector<json> out;
    const json snapshot = stack_->state().Snapshot();
    for (const auto& t : snapshot["tasks"])
      if (t["task_type"] == type) out.push_back(t);
    return out;
  }

  void ExpectNoLocalFiles() {
    // Comparing with an empty list, not just a size, makes a failure print the names of the files
    // left behind.
    EXPECT_EQ(testing::FilesBelow(cfg_->application.working_directory), std::vector<std::string>{});
  }

  // googletest builds a new fixture for each test, so this id is fresh per test but shared by all
  // tasks within one.
  std::string source_record_ = Uuid::NewRandom().str();
};

// A convert task orders the preparation; the preparation publishes the whole
// package under the record file's id and orders both follow-up tasks.
TEST_F(SpeechPrepareTest, ConvertTaskLeadsToTheFullPackage) {
  auto svc = Service();
  // The middle id belongs to no seeded user. The expected metadata.json lists only Ann and Bob, in
  // this order, so an unknown participant is dropped without failing the task.
  ASSERT_TRUE(stack_->state().Seed({{"participants", json::array({{{"record_id", source_record_},
                                                                    {"user_ids", {kAnn, "55555555-5555-4555-8555-555555555555", kBob}}}})}}));
  Store("rec/s2t/video.mp4", Clip());
  // Three lines, three outcomes: Ann's id gets her name, the line that is not JSON is skipped, and
  // "nobody" stays in the map with an empty name. The result is checked in speakersmap.json below.
  Store("rec/s2t/speech.json", std::string("{\"track_id\":1,\"user_id\":\"") + kAnn + "\",\"start_ms\":0}\nnot json\n" +
                                   "{\"track_id\":2,\"user_id\":\"nobody\"}\n");
  Store("rec/s2t/speech.webm", "webm bytes");
  const std::string id = SeedRecord();
  Enqueue("convert_task", "rec/s2t/video.mp4");
  // This first run takes the convert task, which must leave exactly one preparation task waiting.
  // The next RunNext call picks that one up.
  ASSERT_EQ(RunNext(*svc)["status"], "job_success");
  ASSERT_EQ(TasksOfType("convert_audio_to_speech_to_text_task").size(), 1u);
  json task = RunNext(*svc);
  ASSERT_EQ(task["task_type"], "convert_audio_to_speech_to_text_task");
  ASSERT_EQ(task["status"], "job_success") << task.dump();

  // The order matters: it is the order expected inside the archive. The archive stands last so
  // that the check of its entries can drop it with names.end() - 1.
  const std::vector<std::string> names = {"asr.wav", "speakersmap.json", "speakers.json", "metadata.json", "asr.webm",
                                          "archive.zip"};
  std::vector<std::string> want;
  for (const auto& n : names) want.push_back(id + "/" + n);
  // The expected zip order is not alphabetical, so the keys are sorted for the comparison with the
  // store listing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Keys(id + "/"), want);

  TempDir t;
  const std::string wav = t.Write("asr.wav", Read(id + "/asr.wav"));
  // With csv=p=0 ffprobe prints bare values, so the one line reads as codec, sample rate and
  // channels: 16-bit PCM, 16000 Hz, mono.
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + ShellQuote(wav)),
            "pcm_s16le,16000,1\n");
  EXPECT_EQ(Read(id + "/speakersmap.json"), std::string("{\"") + kAnn + "\":\"Ann\",\"nobody\":\"\"}");
  EXPECT_EQ(Read(id + "/asr.webm"), "webm bytes");
  // Compared as text, so key order, spacing and number format all count. The seeded 05:06:07.250Z
  // must come out as 05:06:07.25Z, without the trailing zero.
  EXPECT_EQ(Read(id + "/metadata.json"),
            std::string(R"({"event_id":")") + kEvent + R"(","event_name":"weekly-sync","initiator_id":")" + kOwner +
                R"(","owner_id":")" + kOwner + R"(","paticipants":[{"id":")" + kAnn +
                R"(","name":"Ann","avatar_http_path":"","initials":""},{"id":")" + kBob +
                R"(","name":"Bob","avatar_http_path":"","initials":""}],"record_id":")" + record_id_ +
                R"(","start_at":"2026-03-04T05:06:07.25Z"})");

  const std::string zip = t.Write("archive.zip", Read(id + "/archive.zip"));
  const std::string listing = Shell("unzip -v " + ShellQuote(zip));
  std::vector<std::string> entries;
  std::istringstream lines(listing);
  // unzip -v shows the method of each entry, and only deflated ones carry "Defl:". An entry stored
  // without compression would be missing from the list and fail the comparison. The name is what
  // follows the last space, which works because no name contains one.
  for (std::string line; std::getline(lines, line);)
    if (line.find("Defl:") != std::string::npos) entries.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(entries, (std::vector<std::string>(names.begin(), names.end() - 1))) << listing;
  // Unpacks one entry to standard output and compares it byte for byte with the separately
  // published track.
  EXPECT_EQ(Shell("unzip -p " + ShellQuote(zip) + " asr.wav"), Read(id + "/asr.wav"));

  auto subtitles = TasksOfType("convert_subtitles_task");
  auto summary = TasksOfType("convert_subtitles_summarization_task");
  ASSERT_EQ(subtitles.size(), 1u);
  ASSERT_EQ(summary.size(), 1u);
  // Without the SFP drop the request id is simply the record file's id. The path still points at
  // the source recording, not at the package.
  for (const json& follow : {subtitles[0], summary[0]}) {
    const json& meta = follow["metadata"];
    EXPECT_EQ(meta["sfp_request_id"], id) << meta.dump();
    EXPECT_EQ(meta["record_file_id"], id);
    EXPECT_EQ(meta["s3_data"]["path"], "rec/s2t/video.mp4");
  }
  ExpectNoLocalFiles();
}

// Variants and failures, each followed by the next task: no companions, an
// encrypted source, a refused follow-up task, metadata that is not JSON.
TEST_F(SpeechPrepareTest, VariantsAndFailures) {
  auto svc = Service();
  // The service already exists at this point, so the switch only works because it is read from the
  // shared configuration when a task runs.
  cfg_->application.speech_to_text_summarization_enabled = false;

  // Neither speech.json nor speech.webm beside the record; the source is
  // encrypted with the record's own keychain.
  auto keys = NewRandomKeychain(32, 16);
  // AES-256 takes a 32-byte key and a 16-byte initialisation vector, the two sizes asked for here.
  ASSERT_TRUE(keys);
  TempDir t;
  const std::string plain = t.Write("clip.mp4", Clip());
  Shell("openssl enc -aes-256-ofb -K " + keys->KeyHexString() + " -iv " + keys->InitVectorHexString() + " -in " +
      ShellQuote(plain) + " -out " + ShellQuote(t.path() + "/clip.enc"));
  Store("rec/bare/video.mp4", testing::ReadFile(t.path() + "/clip.enc"));
  // The hex strings given to openssl go into the record itself, which is where the preparation has
  // to find them for this upload.
  std::string id = SeedRecord({{"source_enc_key", keys->KeyHexString()}, {"source_enc_iv", keys->InitVectorHexString()}});
  Enqueue("convert_audio_to_speech_to_text_task", "rec/bare/video.mp4");
  json task = RunNext(*svc);
  ASSERT_EQ(task["status"], "job_success") << task.dump();
  // Without the two companions the package shrinks to three files: no speaker lists and no
  // asr.webm, and their absence is no error.
  EXPECT_EQ(Keys(id + "/"), (std::vector<std::string>{id + "/archive.zip", id + "/asr.wav", id + "/metadata.json"}));
  EXPECT_EQ(TasksOfType("convert_subtitles_task").size(), 1u);
  EXPECT_EQ(TasksOfType("convert_subtitles_summarization_task").size(), 0u);
  // Participants were never seeded: an empty list, not null.
  EXPECT_NE(Read(id + "/metadata.json").find(R"("paticipants":[])"), std::string::npos);

  // A refused subtitles task fails this task and orders no summary.
  cfg_->application.speech_to_text_summarization_enabled = true;
  // Code 14 is UNAVAILABLE in gRPC. The fault hits the service's own call, while Enqueue still
  // succeeds because it works on the state directly. It lasts until ClearFaults.
  ASSERT_TRUE(stack_->state().AddFault({{"method", "CreateCustomTask"}, {"code", 14}, {"message", "queue down"}}));
  Store("rec/refused/video.mp4", Clip());
  SeedRecord();
  Enqueue("convert_audio_to_speech_to_text_task", "rec/refused/video.mp4");
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  EXPECT_NE(task.value("error", "").find("queue down"), std::string::npos) << task.dump();
  // The summary is switched on here, so a count of zero shows that it is ordered only after the
  // subtitles task was accepted.
  EXPECT_EQ(TasksOfType("convert_subtitles_summarization_task").size(), 0u);
  stack_->state().ClearFaults();

  // A source that is neither media nor decryptable, and metadata that is not JSON.
  Store("rec/junk/video.mp4", "not media at all");
  SeedRecord();
  Enqueue("convert_audio_to_speech_to_text_task", "rec/junk/video.mp4");
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");
  // No new record is seeded, and the empty key is never used because the override replaces the
  // whole metadata.
  Enqueue("convert_audio_to_speech_to_text_task", "", "upload", "{not json");
  task = RunNext(*svc);
  EXPECT_EQ(task["status"], "job_error");

  // The next task still runs; with the store uploads switched off nothing
  // is published, yet the follow-up task is ordered.
  cfg_->application.is_s2t_s3_disabled = true;
  cfg_->application.speech_to_text_summarization_enabled = false;
  Store("rec/local/video.mp4", Clip());
  id = SeedRecord();
  Enqueue("convert_audio_to_speech_to_text_task", "rec/local/video.mp4");
  task = RunNext(*svc);
  ASSERT_EQ(task["status"], "job_success") << task.dump();
  EXPECT_EQ(Keys(id + "/"), std::vector<std::string>{});
  // Two over the whole test: one from the encrypted source and one from this run. The refused,
  // junk and non-JSON runs added none.
  EXPECT_EQ(TasksOfType("convert_subtitles_task").size(), 2u);
  ExpectNoLocalFiles();
}

// With the SFP drop on, every run gets a fresh request identifier: the
// archive reaches the drop under it, the store keys begin with it and the
// follow-up task carries it beside the record file's id. The source is a
// conference recording whose file key is wrapped by the master key kept
// only under the nil organisation.
TEST_F(SpeechPrepareTest, SfpDropWithConferenceSource) {
  TempDir t;
  auto ca = devstack::MakeTestCA(t.path());
  ASSERT_TRUE(ca) << ca.error().message();
  auto drop = devstack::SfpService::Start(*ca);
  ASSERT_TRUE(drop) << drop.error().message();
  SfpConfig& sfp = cfg_->application.sfp;
  // Assigns the whole structure, so fields not named here fall back to their defaults. The client
  // certificate comes from the same CA the drop was started with.
  sfp = {.is_enabled = true, .upload_file_url = (*drop)->upload_url(), .status_url = (*drop)->status_url(),
         .ssl_enabled = true, .ssl_ca = ca->ca_cert, .ssl_cert = ca->client_cert, .ssl_private_key = ca->client_key};
  cfg_->application.speech_to_text_summarization_enabled = false;
  auto svc = Service();

  // Two layers of keys: the first pair encrypts the recording, the second encrypts the first pair.
  const std::string file_key = EncodeHex(*RandBytes(32)), file_iv = EncodeHex(*RandBytes(16));
  const std::string master = EncodeHex(*RandBytes(32)), master_iv = EncodeHex(*RandBytes(16));
  auto openssl = [&](const std::string& mode, const std::string& key, const std::string& iv, const std::string& in) {
    Shell("openssl enc -aes-256-" + mode + " -K " + key + " -iv " + iv + " -in " + ShellQuote(in) + " -out " +
          ShellQuote(in + ".enc"));
    return testing::ReadFile(in + ".enc");
  };
  // Encrypts the raw bytes, not their hex text. CBC pads to full 16-byte blocks, so a 32-byte key
  // becomes 48 bytes or 96 hex digits, and a 16-byte vector becomes 32 bytes or 64 digits.
  auto wrap = [&](const std::string& hex) {
    auto raw = DecodeHex(hex);
    return EncodeHex(openssl("cbc", master, master_iv, t.Write("raw", std::string(raw->begin(), raw->end()))));
  };
  // The wrapped keys are found by the source record id that Enqueue puts in the metadata. A
  // default Uuid is the nil one.
  ASSERT_TRUE(stack_->state().Seed(
      {{"capi_records", json::array({{{"id", source_record_}, {"file_enc_key", wrap(file_key)},
                                      {"file_enc_iv", wrap(file_iv)}}})},
       {"master_keys", json::array({{{"organization_id", Uuid().str()}, {"key", master}, {"init_vector", master_iv}}})}}));
  Store("conf/a/video.mp4", openssl("ofb", file_key, file_iv, t.Write("clip.mp4", Clip())));

  std::vector<std::string> request_ids;
  // Both runs use the same recording, so the request ids can differ only because each run makes
  // its own.
  for (int run = 0; run < 2; ++run) {
    const std::string file_id = SeedRecord();
    Enqueue("convert_audio_to_speech_to_text_task", "conf/a/video.mp4", "orvo");
    json task = RunNext(*svc);
    ASSERT_EQ(task["status"], "job_success") << task.dump();
    auto follow = TasksOfType("convert_subtitles_task");
    // Tasks from the first run are still in the state, so the count grows by one per run and
    // back() is the newest.
    ASSERT_EQ(follow.size(), static_cast<size_t>(run + 1));
    const json& meta = follow.back()["metadata"];
    EXPECT_EQ(meta["record_file_id"], file_id);
    const std::string id = meta["sfp_request_id"].get<std::string>();
    EXPECT_NE(id, file_id);
    request_ids.push_back(id);

    EXPECT_EQ(Keys(id + "/"), (std::vector<std::string>{id + "/archive.zip", id + "/asr.wav", id + "/metadata.json"}));
    // Nothing may appear under the record file's id, the prefix used while the drop is off.
    EXPECT_EQ(Keys(file_id + "/"), std::vector<std::string>{});
    const std::string archive = t.Write("archive.zip", Read(id + "/archive.zip"));
    auto uploads = (*drop)->uploads();
    ASSERT_EQ(uploads.size(), static_cast<size_t>(run + 1));
    EXPECT_EQ(uploads.back().uuid, id);
    EXPECT_EQ(uploads.back().bytes, std::filesystem::file_size(archive));
    // sha256sum prints the digest, two spaces, the path and a newline, so the expected line is
    // built the same way. With the size check it shows that drop and store received the same
    // archive.
    EXPECT_EQ(uploads.back().sha256 + "  " + archive + "\n", Shell("sha256sum " + ShellQuote(archive)));
    // The decrypted source gave a playable track.
    const std::string wav = t.Write("asr.wav", Read(id + "/asr.wav"));
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + ShellQuote(wav)), "pcm_s16le\n");
  }
  EXPECT_NE(request_ids[0], request_ids[1]);
  ExpectNoLocalFiles();
}

TEST_F(SpeechPrepareTest, DlpSubmissions) {
  cfg_->application.organization = "org-1";
  Service();  // for its ports
  ASSERT_TRUE(stack_->state().Seed({{"participants", json::array({{{"record_id", source_record_},
                                                                    {"user_ids", {kAnn, kBob}}}})}}));
  SeedRecord({{"record_end_at", "2026-03-04T06:06:07Z"}});
  // Holds a pointer to the live configuration, so turning the inspection on further down affects
  // this same object.
  DlpDeps d{&cfg_->application, ports_.orvo_api.get(), ports_.capi.get(), ports_.conference.get(),
            ports_.dlp_adapter.get(), NopLogger()};
  // Takes a new snapshot on each call. The default covers a state in which nothing has been
  // submitted yet.
  auto inspections = [&] { return stack_->state().Snapshot().value("inspections", json::array()); };

  // Kafka path, off: nothing is sent.
  CustomTask task;
  ConvertSubtitlesTaskMetadata meta;
  // Participants are looked up through this source record, while the event, owner and times come
  // from the record passed as the last argument.
  meta.source_record_id = *Uuid::Parse(source_record_);
  task.metadata = ToJson(meta);
  const Uuid record = *Uuid::Parse(record_id_);
  // An Error that converts to false means success, so being switched off is not reported as a
  // failure.
  ASSERT_FALSE(InspectPublishedSubtitles(d, task, R"({"data":[]})", record));
  EXPECT_EQ(inspections().size(), 0u);

  cfg_->application.speech_to_text_dlp_inspection_enabled = true;
  ASSERT_FALSE(InspectPublishedSubtitles(d, task, R"({"data":[]})", record));
  InspectFetchedResult(d, "result text", kOwner);
  // This owner is not among the seeded users. On this path the text is still submitted, with the
  // placeholder address instead of an email.
  InspectFetchedResult(d, "summary text", "66666666-6666-4666-8666-666666666666");
  json sent = inspections();
  ASSERT_EQ(sent.size(), 3u) << sent.dump();

  EXPECT_EQ(sent[0]["http_method"], "POST");
  EXPECT_EQ(sent[0]["http_url"], "127.0.0.1");
  EXPECT_EQ(sent[0]["content"], R"({"data":[]})");
  EXPECT_EQ(sent[0]["organization_id"], "org-1");
  const json& m = sent[0]["metadata"];
  // Users are written as email:name and joined with semicolons. The lines are separated by
  // newlines with none at the end, and the start time loses its .250.
  const std::string headers =
      "X-Event-Slug: weekly-sync\nX-Event-Start-Date: 2026-03-04T05:06:07Z\nX-Event-End-Date: 2026-03-04T06:06:07Z\n"
      "X-Event-Users: ann@x.org:Ann;bob@x.org:Bob";
  EXPECT_EQ(m["additional_headers"], headers);
  EXPECT_EQ(m["additional_icap_headers"], headers);
  EXPECT_EQ(m["client_ip"], "127.0.0.1");
  EXPECT_EQ(m["file_name"], "subtitles.json");
  EXPECT_EQ(m["user_name"], "Olga");
  // A timestamp such as 2026-03-04T05:06:07Z has 20 characters, so this accepts whole seconds as
  // well as longer forms with a fraction or offset.
  EXPECT_EQ(m["req_date"].get<std::string>().size() >= 20, true);

  EXPECT_EQ(sent[1]["http_method"], "GET");
  EXPECT_EQ(sent[1]["http_url"], "http://127.0.0.1/convert_subtitles");
  EXPECT_EQ(sent[1]["content"], "result text");
  // Compares the whole object, so an additional metadata key would fail as well.
  EXPECT_EQ(sent[1]["metadata"], (json{{"client_ip", "127.0.0.1"}, {"ownerEmail", "olga@x.org"}}));
  EXPECT_EQ(sent[2]["metadata"]["ownerEmail"], cfg_->application.dlp_placeholder_email);

  // An owner that cannot be found: no submission on the Kafka path.
  SeedRecord({{"user_id", "66666666-6666-4666-8666-666666666666"}});
  // Here the missing owner is an error, unlike in InspectFetchedResult, and the count stays at the
  // three earlier submissions.
  EXPECT_TRUE(InspectPublishedSubtitles(d, task, "{}", *Uuid::Parse(record_id_)));
  EXPECT_EQ(inspections().size(), 3u);
}

}  // namespace
}  // namespace castrel
