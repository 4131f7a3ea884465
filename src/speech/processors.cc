// The speech-to-text processors: the preparation, and the subtitle and
// summary tasks, which announce a package to the configured recognition back
// end and return; the result comes later through the back end's background
// part.
#include <fmt/format.h>

#include "domain/records.h"
#include "speech/preparation.h"
#include "speech/speech.h"

namespace castrel {
namespace {

class SubtitleTaskProcessor final : public TaskProcessor {
 public:
  SubtitleTaskProcessor(SpeechDeps d, bool summary)
      : d_(std::move(d)), summary_(summary), log_(d_.ports.logger->Named("processSubtitlesTask - ")) {}

  // The task's local root (work_dir) is its record directory here: nothing
  // is written locally, and the runtime removes the root on every way out.
  Error Process(const Context& ctx, const CustomTask& task, const std::string&) override {
    auto meta = task.ConvertSubtitlesTaskMetadata();
    if (!meta) return meta.error();
    log_->Info(fmt::format("Start to process task with id {}", task.id.str()));
    // Start-up refuses names without a back end; left empty (speech-to-text
    // off), nothing would be sent, which must not pass for success.
    if (!d_.recognition)
      return Error::Format("no recognition channel: application.speech_to_text_type is {:?}",
                           d_.ports.cfg->application.speech_to_text_type);
    return d_.recognition->Request(ctx, {.task = task, .meta = *meta, .summary = summary_, .log = *log_});
  }

  void Reported(const CustomTask& task, const Error& outcome) override {
    if (d_.recognition) d_.recognition->Reported(task, outcome, *log_);
  }

 private:
  SpeechDeps d_;
  bool summary_;
  std::shared_ptr<const Logger> log_;
};

}  // namespace

ProcessorTable NewSpeechProcessors(SpeechDeps deps) {
  return {{std::string(kConvertSubtitlesTask), std::make_shared<SubtitleTaskProcessor>(deps, false)},
          {std::string(kConvertSubtitlesSummarizationTask), std::make_shared<SubtitleTaskProcessor>(deps, true)},
          {std::string(kConvertAudioToSpeechToTextTask), NewSpeechPreparationProcessor(std::move(deps))}};
}

}  // namespace castrel
