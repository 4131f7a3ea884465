// Speech end to end on the local stack: a clip whose sound is sentences
// spoken by espeak-ng goes through a convert task with speech-to-text on
// through Kafka. The stack's recogniser (PocketSphinx) reads the package the
// worker published and answers on the results topic; the worker's results
// consumer publishes the WEBVTT track beside the record. Its cues must hold
// spoken words at about the times they were spoken.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "devstack/kafka_broker.h"
#include "devstack/recogniser.h"
#include "devstack/recognition_topics.h"
#include "recognition/kafka/kafka_backend.h"
#include "recognition/kafka/kafka_writer.h"
#include "runtime/recognition_table.h"
#include "recognition/kafka/results_consumer.h"
#include "test_support/kafka_reader.h"
#include "test_support/local_worker_fixture.h"
#include "test_support/spoken_clip.h"
#include "test_support/wait.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::string> kSentences = {"hello world", "the weather is nice today", "please open the door"};

class SpokenE2eTest : public testing::LocalWorkerTest {
 protected:
  static void SetUpTestSuite() {
    StartImageLibrary(ImageLimitsFor({}, 2));
    clips_ = new testing::TempDir;
    auto spoken = testing::MakeSpokenClip(clips_->path(), kSentences);
    ASSERT_TRUE(spoken) << spoken.error().message();
    spoken_ = new testing::SpokenClip(*spoken);
    // A small video over the speech, as a user would upload it.
    auto made = RunProgram(Context::Background().WithTimeout(60s),
                           {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=320x180:rate=15", "-i", spoken->path, "-shortest", "-c:v", "libx264",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", clips_->path() + "/clip.mp4"});
    ASSERT_FALSE(made.err) << made.err.message();
  }
  static void TearDownTestSuite() {
    delete spoken_;
    spoken_ = nullptr;
    LocalWorkerTest::TearDownTestSuite();
  }

  void SetUp() override {
    LocalWorkerTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    auto broker = devstack::KafkaBroker::Start();
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    ASSERT_FALSE(broker_->CreateTopic("s2t-requests", 1));
    ASSERT_FALSE(broker_->CreateTopic("s2t-results", 1));

    KafkaConfig& k = cfg_->infrastructure.kafka["main"];
    k.hosts = {broker_->bootstrap()};
    k.topics[kSpeechRequestsTopicKey] = testing::QuickTopic("s2t-requests");
    k.topics["speech-to-text-out-events"] = testing::QuickTopic("s2t-results", "castrel");
    Application& app = cfg_->application;
    app.speech_to_text_enabled = true;
    app.speech_to_text_type = "kafka";
    app.speech_to_text_summarization_enabled = false;

    // The recognition back end reads what the worker stores in its speech store.
    const S3Config& speech = cfg_->infrastructure.s3["speech-to-text"];
    auto store = S3Client::New("speech-to-text", speech.bucket_name,
                               {.host = speech.host, .access_key = speech.access_key, .secret_key = speech.secret_key});
    ASSERT_TRUE(store) << store.error().message();
    recogniser_ = std::make_unique<devstack::Recogniser>(devstack::RecogniserOptions{}, *store);
    auto topics = devstack::RecognitionTopics::Start(
        {.bootstrap = broker_->bootstrap(), .requests_topic = "s2t-requests", .results_topic = "s2t-results"},
        recogniser_.get());
    ASSERT_TRUE(topics) << topics.error().message();
    topics_ = std::move(*topics);
  }

  // The service and the results consumer, as start-up makes them with the
  // Kafka channel configured.
  std::shared_ptr<CastrelService> SpeechService() {
    ServicePorts p = testing::RealPorts(cfg_);
    auto writer = NewKafkaRecognitionWriter(*cfg_);
    EXPECT_TRUE(writer) << writer.error().message();
    if (writer)
      p.recognition = NewKafkaBackend({.cfg = cfg_, .orvo = p.orvo_api, .tasks = p.task_service, .writer = *writer});
    repo_ = p.s3_repository;
    tasks_ = p.task_service;
    ports_ = p;
    auto consumer = ResultsConsumer::New({BackendDepsOf(cfg_, p, NopLogger()), 200ms});
    EXPECT_TRUE(consumer) << consumer.error().message();
    if (consumer) {
      consumer_ = std::move(*consumer);
      consumer_->Fetch();
    }
    return NewCastrelService(cfg_, p.task_service, NewProcessorTable(cfg_, p, NopLogger(), nullptr), NopLogger(),
                             nullptr);
  }

  // The cues of a WEBVTT track: "HH:MM:SS.000 --> HH:MM:SS.000", then the text.
  static std::vector<testing::HeardCue> Cues(const std::string& vtt) {
    static const std::regex timing(R"((\d+:\d\d:\d\d)\.\d+ --> (\d+:\d\d:\d\d)\.\d+)");
    std::vector<testing::HeardCue> cues;
    std::istringstream in(vtt);
    std::string line, text;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, timing) || !std::getline(in, text)) continue;
      cues.push_back({testing::ClockSeconds(m[1]), testing::ClockSeconds(m[2]), text});
    }
    return cues;
  }

  static inline testing::SpokenClip* spoken_ = nullptr;
  // Torn down in reverse: the consumer, the back end, the recogniser, the broker.
  std::unique_ptr<devstack::KafkaBroker> broker_;
  std::unique_ptr<devstack::Recogniser> recogniser_;
  std::unique_ptr<devstack::RecognitionTopics> topics_;
  std::unique_ptr<ResultsConsumer> consumer_;
};

TEST_F(SpokenE2eTest, SpokenClipComesBackAsAWebVttTrackWithTheWordsAtTheirTimes) {
  auto svc = SpeechService();
  ASSERT_TRUE(consumer_);
  Store("uploads/talk/video.mp4", Clip());
  Enqueue("uploads/talk/video.mp4");
  std::string subtitles_task;
  for (const char* type : {"convert_task", "convert_audio_to_speech_to_text_task", "convert_subtitles_task"}) {
    json task = RunNext(*svc);
    ASSERT_EQ(task["task_type"], type);
    if (task["task_type"] != "convert_subtitles_task") {
      ASSERT_EQ(task["status"], "job_success") << task;
      continue;
    }
    // Announced: processing until its result is in (unless it is in already).
    ASSERT_TRUE(task["status"] == "job_processing" || task["status"] == "job_success") << task;
    subtitles_task = task["id"];
  }

  // The recognition answer arrives later, on the results topic.
  json file;
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return (file = stack_->state().RecordFileOfRecord(record_id_)["file_data"]).contains("subtitles"); },
      180s, 200ms)) << file << "\n" << recogniser_->Snapshot() << "\n" << topics_->Snapshot();
  EXPECT_EQ(file["subtitles"], "uploads/talk/asr.wav.vtt");
  EXPECT_TRUE(testing::WaitUntil([&] { return stack_->state().Get("tasks", subtitles_task)["status"] == "job_success"; },
                                 30s, 50ms));

  const std::string vtt = Read(file["subtitles"], file["s3_id"]);
  ASSERT_TRUE(vtt.starts_with("WEBVTT\n")) << vtt;
  auto heard = testing::Hear(*spoken_, Cues(vtt));
  EXPECT_FALSE(heard.placed.empty()) << "no spoken word at its time in\n" << vtt;
  EXPECT_GT(heard.placed.size(), heard.misplaced.size()) << vtt;
}

}  // namespace
}  // namespace castrel
