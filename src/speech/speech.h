// The speech-to-text subsystem's entry: what its processors need, and the
// factory start-up calls to put them in the processor table.
#pragma once

#include <memory>
#include <string_view>

#include "base/tracing.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "ports/processor.h"

namespace castrel {

struct SpeechDeps {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<S3Repository> repo;
  std::shared_ptr<OrvoAPI> orvo;
  std::shared_ptr<TaskService> tasks;
  std::shared_ptr<ApiClientsAPI> capi;
  std::shared_ptr<KMS> kms;
  std::shared_ptr<Conference> conference;
  std::shared_ptr<DlpAdapter> dlp;
  std::shared_ptr<SFP> sfp;
  std::shared_ptr<KafkaWriter> kafka_writer;  // absent unless the Kafka channel is configured
  std::shared_ptr<const Logger> logger;        // the service logger
  std::shared_ptr<Tracer> tracer;
  // The kelvo client and its result checkers; absent, a kelvo task fails
  // saying so.
  std::shared_ptr<class ResultCheckers> checkers;
};

// The recognition channels application.speech_to_text_type may name. "orvo"
// has no provider: its subtitle tasks fail saying so.
inline constexpr std::string_view kSpeechToTextTypes[] = {"kafka", "kelvo", "orvo"};

// "convert_audio_to_speech_to_text_task", "convert_subtitles_task" and
// "convert_subtitles_summarization_task".
ProcessorTable NewSpeechProcessors(SpeechDeps deps);

}  // namespace castrel
