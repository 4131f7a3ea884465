// A recognition back end: where a subtitles or summary task's prepared
// package is announced, and whose answer comes back later, outside any
// task (the kelvo result checkers, the Kafka results consumer). The speech
// processors call the one application.speech_to_text_type names; the
// runtime builds it from its table and keeps its background part in the
// list of long-lived parts.
//
// Contract:
//  - Request is called on the task's worker thread, once per task run, and
//    ends by `ctx`'s deadline; its error is the task's error;
//  - Reported follows once the task loop has reported the task's own
//    outcome (`outcome`: the error Request gave, or none), on the same
//    thread; what the back end says of the task from then on comes after
//    that report;
//  - Background is the part that runs beside the tasks (null when there is
//    none); it is started after every part is built and stopped before the
//    clients go (see ports/component.h).
// `log` is the task processor's logger: the back end's lines about a task
// read as the processor's.
//
// Thread-safety: Request and Reported may be called from any task worker at
// once.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "domain/records.h"
#include "ports/component.h"

namespace castrel {

class Logger;  // ops/logging/logger.h, above this layer

struct RecognitionRequest {
  const CustomTask& task;
  const ConvertSubtitlesTaskMetadata& meta;
  bool summary = false;  // a convert_subtitles_summarization_task
  const Logger& log;
};

class RecognitionBackend {
 public:
  virtual ~RecognitionBackend() = default;
  virtual Error Request(const Context& ctx, const RecognitionRequest& request) = 0;
  virtual void Reported(const CustomTask& task, const Error& outcome, const Logger& log) = 0;
  virtual std::shared_ptr<Component> Background() { return nullptr; }
};

}  // namespace castrel
