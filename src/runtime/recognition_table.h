// The recognition back ends application.speech_to_text_type may name, each
// with its factory: a name not in the table is refused at start-up
// (RefuseUnknownSpeechToTextType), and the one named is the only one built.
// A new back end is one line of the table in recognition_table.cc.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "ports/recognition_backend.h"
#include "results/backend_deps.h"
#include "runtime/processor_table.h"

namespace castrel {

struct RecognitionBackendEntry {
  std::string_view name;
  BackendFactory make;
};

// In the order the start-up refusal lists them.
std::span<const RecognitionBackendEntry> RecognitionBackends();

// The back end speech_to_text_type names, built and not started; null when
// the type is empty (speech-to-text off): its subtitle tasks then fail
// saying so.
Result<std::shared_ptr<RecognitionBackend>> MakeRecognitionBackend(const BackendDeps& deps);

// What a back end is built over, out of the service's ports; `deadlines`
// absent: each part makes its own from `cfg`.
BackendDeps BackendDepsOf(std::shared_ptr<const Config> cfg, const ServicePorts& ports,
                          std::shared_ptr<const Logger> logger, std::shared_ptr<CallDeadlines> deadlines = nullptr);

// The back end of "orvo": there is no provider, and every request fails
// "No provider found".
std::shared_ptr<RecognitionBackend> NoRecognitionProvider();

}  // namespace castrel
