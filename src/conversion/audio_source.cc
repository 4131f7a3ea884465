// STAND-IN; see audio_source.h.
#include "conversion/audio_source.h"

namespace castrel {

Result<std::string> processCustomAudioTask(const AudioSourceDeps&, const Context&, const CustomTask&,
                                           const std::string&) {
  return Failf("audio-only sources are not converted by this build yet");
}

}  // namespace castrel
