// What the subtitle and summary tasks announce, by provider value.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "recognition/kafka/kafka_backend.h"
#include "runtime/recognition_table.h"
#include "speech/speech.h"
#include "test_support/fake_orvo_api.h"

namespace castrel {
namespace {

const Uuid kRecord = *Uuid::Parse("22222222-2222-4222-8222-222222222222");
// The three ids differ so that the announced path shows which of them it was built from.
const Uuid kRequest = *Uuid::Parse("33333333-3333-4333-8333-333333333333");
const Uuid kRecordFile = *Uuid::Parse("44444444-4444-4444-8444-444444444444");

// Each request as "SendJSON <value>" or "Send <record> <key>".
class RecordingWriter final : public KafkaWriter {
 public:
  // An ordered_json value keeps its keys in insertion order, so dump() can be compared as text
  // with record_id before s3_path.
  Error SendJSON(const Context&, const Uuid&, const nlohmann::ordered_json& value) override {
    std::lock_guard l(mu_);
    sent.push_back("SendJSON " + value.dump());
    return {};
  }
  Error Send(const Context&, const Uuid&, const Uuid& record_id, const std::string& key) override {
    std::lock_guard l(mu_);
    sent.push_back("Send " + record_id.str() + " " + key);
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> sent;
};

TEST(SubtitleTasks, EachProviderValueAnnouncesWhatItShould) {
  struct Case {
    std::string provider;
    bool sfp;
    Uuid request;
    std::string_view type;
    std::string want_error;
    std::string want_sent;  // empty: nothing
  };
  // Ends inside the opened s3_path string; each row adds the rest of the path and the closing
  // quote and brace.
  const std::string asr = R"(SendJSON {"record_id":"22222222-2222-4222-8222-222222222222","s3_path":")";
  // For subtitles the archive is announced only when SFP is on and the request id is not nil;
  // otherwise it is asr.wav under the request id, even a nil one. The summary ignores both and
  // names asr.wav under the record file's id.
  const std::vector<Case> cases = {
      {"kafka", false, kRequest, kConvertSubtitlesTask, "", asr + kRequest.str() + "/asr.wav\"}"},
      {"kafka", true, kRequest, kConvertSubtitlesTask, "", asr + kRequest.str() + "/archive.zip\"}"},
      {"kafka", true, Uuid{}, kConvertSubtitlesTask, "", asr + Uuid{}.str() + "/asr.wav\"}"},
      {"kafka", true, kRequest, kConvertSubtitlesSummarizationTask, "",
       "Send " + kRecord.str() + " " + kRecordFile.str() + "/asr.wav"},
      {"orvo", false, kRequest, kConvertSubtitlesTask, "No provider found", ""},
      {"orvo", false, kRequest, kConvertSubtitlesSummarizationTask, "No provider found", ""},
      // Start-up refuses other names; an empty one (speech-to-text off) sends nothing and says so.
      {"", false, kRequest, kConvertSubtitlesTask, R"(no recognition channel: application.speech_to_text_type is "")", ""},
      {"other", false, kRequest, kConvertSubtitlesSummarizationTask,
       R"(no recognition channel: application.speech_to_text_type is "other")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + std::string(c.type) + (c.sfp ? " with SFP" : ""));
    auto cfg = std::make_shared<Config>();
    cfg->application.speech_to_text_type = c.provider;
    cfg->application.sfp.is_enabled = c.sfp;
    auto orvo = std::make_shared<testing::FakeOrvoAPI>();
    Record r;
    r.id = kRecord.str();
    // The metadata below sets no record file, so the 4444 prefix in the summary row has to come
    // from this entry.
    orvo->AddRecord(r, RecordFile{kRecordFile, kRecord, "{}"});
    auto writer = std::make_shared<RecordingWriter>();
    SpeechDeps d;
    d.ports.cfg = cfg;
    d.ports.orvo = orvo;
    // For the empty and the "other" provider neither line applies and recognition stays unset.
    // That leads to "no recognition channel", whereas NoRecognitionProvider answers "No provider
    // found".
    if (c.provider == "kafka") d.recognition = NewKafkaBackend({.cfg = cfg, .orvo = orvo, .writer = writer});
    if (c.provider == "orvo") d.recognition = NoRecognitionProvider();
    d.ports.logger = NopLogger();
    auto table = NewSpeechProcessors(d);
    ConvertSubtitlesTaskMetadata meta;
    meta.record_id = kRecord;
    meta.sfp_request_id = c.request;
    meta.s3_data = {"uploads", "rec/a/video.mp4"};
    CustomTask task;
    task.id = Uuid::NewRandom();
    task.task_type = std::string(c.type);
    task.metadata = ToJson(meta);
    // The working directory does not exist, yet the kafka rows expect no error: announcing needs
    // no local files.
    Error e = table.find(c.type)->second->Process(Context::Background(), task, "/nonexistent");
    EXPECT_EQ(e ? e.message() : "", c.want_error);
    // Compares the full list, so a second announcement or one sent beside an error would fail too.
    EXPECT_EQ(writer->sent, c.want_sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_sent});
  }
}

}  // namespace
}  // namespace castrel
