// The "convert_audio_to_speech_to_text_task" processor: one record turned into
// a recognition input package (WAV track, speakers, metadata, speech track and
// a ZIP of them), published to the "speech-to-text" store and optionally to
// the SFP drop, followed by the subtitles (and summary) tasks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ports/processor.h"
#include "speech/speech.h"

namespace castrel {

std::shared_ptr<TaskProcessor> NewSpeechPreparationProcessor(SpeechDeps deps);

// One entry of the package: object key ("<request id>/<file>") and local path.
struct ZipFileStruct {
  std::string name;
  std::string path;
};

// Writes the entries, in order, into a ZIP at `archive_path` (Deflate, each
// named by the last element of its key), streaming each file from disk. An
// entry whose file cannot be read stays empty.
Error WriteArchive(const std::vector<ZipFileStruct>& entries, const std::string& archive_path);

}  // namespace castrel
