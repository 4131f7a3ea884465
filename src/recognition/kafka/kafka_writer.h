// The Kafka channel of recognition requests: the writer of the topic keyed
// "speech-to-text-in-events" in the Kafka connection "main".
#pragma once

#include <memory>

#include "config/config.h"
#include "kafka/kafka.h"
#include "ports/ports.h"

namespace castrel {

inline constexpr const char* kSpeechRequestsTopicKey = "speech-to-text-in-events";

// Fails when the connection "main" is absent or its settings do not pass the
// Kafka client's checks.
Result<std::shared_ptr<KafkaWriter>> NewKafkaRecognitionWriter(const Config& cfg);

// The value of Send: the request template filled in as it is, no escaping.
std::string RecognitionRequestText(const Uuid& record_id, const std::string& object_key);

}  // namespace castrel
