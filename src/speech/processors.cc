// The speech-to-text processors. The subtitle tasks are STAND-INS until the
// recognition result steps land: their tasks fail clearly.
#include <fmt/format.h>

#include "domain/records.h"
#include "speech/preparation.h"
#include "speech/speech.h"

namespace castrel {

ProcessorTable NewSpeechProcessors(SpeechDeps deps) {
  auto unbuilt = MakeProcessor([](const Context&, const CustomTask& t, const std::string&) {
    return Error::Format("{} processing is not available in this build yet", t.TaskType);
  });
  return {{std::string(kConvertAudioToSpeechToTextTask), NewSpeechPreparationProcessor(std::move(deps))},
          {std::string(kConvertSubtitlesTask), unbuilt},
          {std::string(kConvertSubtitlesSummarizationTask), unbuilt}};
}

}  // namespace castrel
