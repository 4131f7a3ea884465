// Task metadata documents as the task service hands them over: every
// decoder a task type uses, and what a decoded document encodes to must
// decode again (the worker writes metadata back to the service).
#include "domain/records.h"
#include "fuzz/target.h"

namespace castrel::fuzz {
namespace {

template <typename Decoded>
void RoundTrip(const Result<Decoded>& first, Result<Decoded> (CustomTask::*decode)() const) {
  if (!first) return;
  CustomTask again;
  again.metadata = ToJson(*first);
  auto second = (again.*decode)();
  Check(second.has_value(), "a decoded metadata document does not decode after encoding");
  Check(ToJson(*second) == again.metadata, "metadata encoding is not stable");
}

}  // namespace

void Setup() {}

void One(std::string_view data) {
  CustomTask task;
  task.metadata = std::string(data);
  RoundTrip(task.ConvertTaskMetadata(), &CustomTask::ConvertTaskMetadata);
  RoundTrip(task.ConvertAudioToSpeechToTextTaskMetadata(), &CustomTask::ConvertAudioToSpeechToTextTaskMetadata);
  RoundTrip(task.ConvertSubtitlesTaskMetadata(), &CustomTask::ConvertSubtitlesTaskMetadata);
  RoundTrip(task.ConvertSubtitlesSummarizationTaskMetadata(), &CustomTask::ConvertSubtitlesSummarizationTaskMetadata);
}

}  // namespace castrel::fuzz
