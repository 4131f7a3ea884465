// The Kafka recognition back end: a subtitles task's request is a JSON
// message on the topic keyed "speech-to-text-in-events" (a summary task's is
// the fixed template), and the results consumer, its background part, takes
// the answers from the result topics.
#pragma once

#include <memory>

#include "config/config.h"
#include "ports/ports.h"
#include "ports/recognition_backend.h"
#include "recognition/kafka/results_consumer.h"
#include "results/backend_deps.h"

namespace castrel {

struct KafkaBackendDeps {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<OrvoAPI> orvo;      // the summary's record file lookup
  std::shared_ptr<TaskService> tasks;  // the processing mark after a request
  // Absent unless speech-to-text is on: every request then fails saying so.
  std::shared_ptr<KafkaWriter> writer;
  std::shared_ptr<ResultsConsumer> consumer;  // absent: no background part
};

std::shared_ptr<RecognitionBackend> NewKafkaBackend(KafkaBackendDeps deps);

// The table's factory: the writer and the consumer over the connection
// "main", when speech-to-text is on.
Result<std::shared_ptr<RecognitionBackend>> MakeKafkaBackend(const BackendDeps& deps);

}  // namespace castrel
