#include "recognition/kafka/kafka_backend.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ops/metrics/result_metrics.h"
#include "recognition/kafka/kafka_writer.h"

namespace castrel {
namespace {

constexpr const char* kChannel = "kafka";
// The processing mark after an announcement, tried as the loop's own report.
constexpr int kMarkAttempts = 3;
constexpr std::chrono::milliseconds kMarkPause{500};

// The consumer as a long-lived part of the worker: it fetches from Start,
// and the drain waits for the result being handled.
class ConsumerPart final : public Component {
 public:
  explicit ConsumerPart(std::shared_ptr<ResultsConsumer> consumer) : consumer_(std::move(consumer)) {}
  std::string_view Name() const override { return "Kafka results consumer"; }
  void Start() override { consumer_->Fetch(); }
  void BeginStop() override { consumer_->BeginStop(); }
  bool Idle() const override { return consumer_->Idle(); }
  bool Stop(std::chrono::steady_clock::time_point) override {
    consumer_->Stop();
    return true;
  }

 private:
  std::shared_ptr<ResultsConsumer> consumer_;
};

class KafkaBackend final : public RecognitionBackend {
 public:
  explicit KafkaBackend(KafkaBackendDeps d)
      : d_(std::move(d)),
        deadlines_(*d_.cfg),
        part_(d_.consumer ? std::make_shared<ConsumerPart>(d_.consumer) : nullptr) {}

  Error Request(const Context& ctx, const RecognitionRequest& r) override {
    if (!d_.writer) return Error::New("the Kafka request writer is not configured");
    if (r.summary) {
      auto file = d_.orvo->GetRecordFileDataByRecordID(deadlines_.Peer(ctx, kVideoApiPeer), r.meta.record_id);
      if (!file) {
        r.log.Error(fmt::format("failed to get record file: {}", file.error().message()));
        return file.error();
      }
      return d_.writer->Send(ctx, r.task.id, r.meta.record_id, file->id.str() + "/asr.wav");
    }
    const bool archive = d_.cfg->application.sfp.is_enabled && !r.meta.sfp_request_id.IsNil();
    const std::string key = r.meta.sfp_request_id.str() + (archive ? "/archive.zip" : "/asr.wav");
    return d_.writer->SendJSON(ctx, r.task.id, {{"record_id", r.meta.record_id.str()}, {"s3_path", key}});
  }

  // An announcement's success is followed by "processing", which the task
  // reads until the results consumer sets its final status; a result for a
  // final task is refused.
  void Reported(const CustomTask& task, const Error& outcome, const Logger& log) override {
    if (outcome) return;
    CountRequestAnnounced(kChannel);
    Error e;
    for (int attempt = 0; attempt < kMarkAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kMarkPause);
      if (!(e = d_.tasks->UpdateTaskStatusToProcessing(deadlines_.Peer(kTaskServicePeer), task.id))) return;
    }
    log.Error(fmt::format("task {} announced but not marked processing: its result is taken as for a final task "
                          "after a grace: {}",
                          task.id.str(), e.message()));
  }

  std::shared_ptr<Component> Background() override { return part_; }

 private:
  KafkaBackendDeps d_;
  CallDeadlines deadlines_;  // of the request path; the task's own shutdown cuts it
  std::shared_ptr<Component> part_;
};

}  // namespace

std::shared_ptr<RecognitionBackend> NewKafkaBackend(KafkaBackendDeps deps) {
  return std::make_shared<KafkaBackend>(std::move(deps));
}

Result<std::shared_ptr<RecognitionBackend>> MakeKafkaBackend(const BackendDeps& deps) {
  KafkaBackendDeps kd{.cfg = deps.cfg, .orvo = deps.orvo, .tasks = deps.tasks};
  if (!deps.cfg->application.speech_to_text_enabled) return NewKafkaBackend(std::move(kd));
  auto writer = NewKafkaRecognitionWriter(*deps.cfg);
  if (!writer)
    return Fail(Error::WithCause("app - Run - can't run kafka writer s2text " + writer.error().message(),
                                 writer.error()));
  kd.writer = *writer;
  auto consumer = ResultsConsumer::New({deps});
  if (!consumer) return Fail(Error::Wrap("app - Run - can't run kafka reader s2text", consumer.error()));
  kd.consumer = std::move(*consumer);
  return NewKafkaBackend(std::move(kd));
}

}  // namespace castrel
