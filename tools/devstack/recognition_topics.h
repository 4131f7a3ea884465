// The Kafka recognition back end of the local stack: it reads the requests
// the worker announces on the requests topic ({"record_id", "s3_path"} with
// the task id in the "rqId" header), recognises the package's asr.wav (beside
// "s3_path" in the speech store) and answers on the results topic with the
// result document, {"data": [...], "summary": {...}} or {"errors": [...]},
// keyed by and carrying the same "rqId".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_message_s rd_kafka_message_t;

namespace castrel::devstack {

class Recogniser;
class Lifeline;

class RecognitionTopics {
 public:
  struct Options {
    std::string bootstrap;
    std::string requests_topic = "speech-to-text-in-events";
    std::string results_topic = "speech-to-text-out-events";
    std::string group = "castrel-devstack-recogniser";
  };

  // Both topics should exist (the consumer reads its group's partitions from
  // the earliest offset, so no request written before it joined is missed).
  static Result<std::unique_ptr<RecognitionTopics>> Start(const Options& options, Recogniser* recogniser);
  ~RecognitionTopics();  // stops reading, waits for a running answer
  RecognitionTopics(const RecognitionTopics&) = delete;
  RecognitionTopics& operator=(const RecognitionTopics&) = delete;

  const Options& options() const { return options_; }
  // The topics, the requests read (recent ones) and the answers written.
  nlohmann::json Snapshot();

 private:
  RecognitionTopics() = default;
  void Consume();
  void Handle(const rd_kafka_message_t& m);
  void Answer(const std::string& rq_id, const nlohmann::json& value);
  void Note(nlohmann::json entry);

  Options options_;
  Recogniser* recogniser_ = nullptr;
  std::shared_ptr<Lifeline> lifeline_;
  rd_kafka_t* consumer_ = nullptr;
  rd_kafka_t* producer_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  nlohmann::json requests_ = nlohmann::json::array();  // guarded by mu_
  int answers_ = 0;                                     // guarded by mu_
};

}  // namespace castrel::devstack
