// The speech-to-text subsystem's entry: what its processors need, and the
// factory start-up calls to put them in the processor table.
#pragma once

#include <memory>

#include "base/tracing.h"
#include "config/config.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "ports/processor.h"
#include "ports/recognition_backend.h"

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
  // The back end application.speech_to_text_type names; absent (speech-to-text
  // off), a subtitle task fails saying so.
  std::shared_ptr<RecognitionBackend> recognition;
  std::shared_ptr<const Logger> logger;        // the service logger
  std::shared_ptr<Tracer> tracer;
};

// "convert_audio_to_speech_to_text_task", "convert_subtitles_task" and
// "convert_subtitles_summarization_task".
ProcessorTable NewSpeechProcessors(SpeechDeps deps);

}  // namespace castrel
