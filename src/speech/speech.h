// The speech-to-text subsystem's entry: what its processors need, and the
// factory start-up calls to put them in the processor table.
#pragma once

#include <memory>

#include "ports/ports.h"
#include "ports/processor.h"
#include "ports/processor_ports.h"
#include "ports/recognition_backend.h"

namespace castrel {

struct SpeechDeps {
  ProcessorPorts ports;
  std::shared_ptr<Conference> conference = nullptr;
  std::shared_ptr<DlpAdapter> dlp = nullptr;
  std::shared_ptr<SFP> sfp = nullptr;
  // The back end application.speech_to_text_type names; absent (speech-to-text
  // off), a subtitle task fails saying so.
  std::shared_ptr<RecognitionBackend> recognition = nullptr;
};

// "convert_audio_to_speech_to_text_task", "convert_subtitles_task" and
// "convert_subtitles_summarization_task".
ProcessorTable NewSpeechProcessors(SpeechDeps deps);

}  // namespace castrel
