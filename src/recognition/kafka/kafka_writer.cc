/*
 * Turns a recognition request into one Kafka message. A caller's JSON is serialised, or a fixed
 * template is filled in, and both texts take the same private path, which attaches the task id and
 * returns the Kafka writer's error unchanged. The factory hands out an instance only once its
 * Kafka writer has been created.
 */
#include "recognition/kafka/kafka_writer.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace castrel {
namespace {

class RecognitionWriter final : public KafkaWriter {
 public:
  explicit RecognitionWriter(std::unique_ptr<kafka::Writer> w) : w_(std::move(w)) {}

  Error SendJSON(const Context& ctx, const Uuid& task_id, const nlohmann::ordered_json& value) override {
    std::string text;
    try {
      // dump throws on a string that is not valid UTF-8; the caller then gets an Error and nothing
      // is written.
      text = value.dump();
    } catch (const nlohmann::json::exception& e) {
      return Error::Format("json: {}", e.what());
    }
    return Write(ctx, task_id, std::move(text));
  }

  Error Send(const Context& ctx, const Uuid& task_id, const Uuid& record_id, const std::string& object_key) override {
    return Write(ctx, task_id, RecognitionRequestText(record_id, object_key));
  }

 private:
  Error Write(const Context& ctx, const Uuid& task_id, std::string value) {
    const std::string id = task_id.str();
    // The task id is both key and "rqId" header; ResultsConsumer finds a result's task by a header
    // of that name.
    return w_->Write(ctx, {"", -1, -1, id, std::move(value), {{"rqId", id}}});
  }

  std::unique_ptr<kafka::Writer> w_;
};

}  // namespace

std::string RecognitionRequestText(const Uuid& record_id, const std::string& object_key) {
  // 44 bytes of template around the two values.
  return "{\n\t\t\"record_id\":\"" + record_id.str() + "\",\n\t\t\"s3_path\":\"" + object_key + "\"\n    }";
}

Result<std::shared_ptr<KafkaWriter>> NewKafkaRecognitionWriter(const Config& cfg) {
  auto it = cfg.infrastructure.kafka.find("main");
  // Checked first, since the end iterator must not be dereferenced below.
  if (it == cfg.infrastructure.kafka.end()) return Failf("kafka connection \"main\" is not configured");
  auto w = kafka::NewWriter(it->second, kafka::ClientCertOf(cfg.application.kafka_ssl_auth), kSpeechRequestsTopicKey);
  if (!w) return Fail(w.error());
  return std::shared_ptr<KafkaWriter>(std::make_shared<RecognitionWriter>(std::move(*w)));
}

}  // namespace castrel
