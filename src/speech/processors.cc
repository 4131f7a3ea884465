// STAND-INS until the speech-to-text steps land: their tasks fail clearly.
#include <fmt/format.h>

#include "domain/records.h"
#include "speech/speech.h"

namespace castrel {

ProcessorTable NewSpeechProcessors(SpeechDeps) {
  auto unbuilt = MakeProcessor([](const Context&, const CustomTask& t, const std::string&) {
    return Error::Format("{} processing is not available in this build yet", t.TaskType);
  });
  return {{std::string(kConvertAudioToSpeechToTextTask), unbuilt},
          {std::string(kConvertSubtitlesTask), unbuilt},
          {std::string(kConvertSubtitlesSummarizationTask), unbuilt}};
}

}  // namespace castrel
