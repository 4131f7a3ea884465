// The speech-to-text processors: the preparation, and the subtitle and
// summary tasks, which announce a package to the configured recognition back
// end and return; the result comes later through the kelvo result checkers
// or the Kafka results consumer.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "domain/records.h"
#include "ops/metrics/result_metrics.h"
#include "speech/call_deadlines.h"
#include "speech/preparation.h"
#include "speech/result_checker.h"
#include "speech/speech.h"

namespace castrel {
namespace {

// The processing mark after an announcement, tried as the loop's own report.
constexpr int kMarkAttempts = 3;
constexpr std::chrono::milliseconds kMarkPause{500};

class SubtitleTaskProcessor final : public TaskProcessor {
 public:
  SubtitleTaskProcessor(SpeechDeps d, bool summary) : d_(std::move(d)), summary_(summary), deadlines_(*d_.cfg) {}

  // The task's local root (work_dir) is its record directory here: nothing
  // is written locally, and the runtime removes the root on every way out.
  Error Process(const Context& ctx, const CustomTask& task, const std::string&) override {
    auto meta = task.ConvertSubtitlesTaskMetadata();
    if (!meta) return meta.error();
    auto log = d_.logger->Named("processSubtitlesTask - ");
    log->Info(fmt::format("Start to process task with id {}", task.id.str()));
    const std::string& type = d_.cfg->application.speech_to_text_type;
    if (type == "kelvo") {
      if (!d_.checkers) return Error::New("kelvo result checkers are not running");
      if (Error e = d_.checkers->kelvo().Start(ctx, DirPath(meta->s3_data.path), summary_ ? "SUMMARY" : "S2T", task)) {
        log->Error(fmt::format("Error converting kelvo subtitles: {}", e.message()));
        return e;
      }
      return {};
    }
    if (type == "kafka") {
      if (!d_.kafka_writer) return Error::New("the Kafka request writer is not configured");
      if (summary_) {
        auto file = d_.orvo->GetRecordFileDataByRecordID(deadlines_.Peer(ctx, kVideoApiPeer), meta->record_id);
        if (!file) {
          log->Error(fmt::format("failed to get record file: {}", file.error().message()));
          return file.error();
        }
        return d_.kafka_writer->Send(ctx, task.id, meta->record_id, file->id.str() + "/asr.wav");
      }
      const bool archive = d_.cfg->application.sfp.is_enabled && !meta->sfp_request_id.IsNil();
      const std::string key = meta->sfp_request_id.str() + (archive ? "/archive.zip" : "/asr.wav");
      return d_.kafka_writer->SendJSON(ctx, task.id, {{"record_id", meta->record_id.str()}, {"s3_path", key}});
    }
    if (type == "orvo") return Error::New("No provider found");
    // Start-up refuses other names; left empty (speech-to-text off), nothing
    // would be sent, which must not pass for success.
    return Error::Format("no recognition channel: application.speech_to_text_type is {:?}", type);
  }

  // A kelvo start left its checker held: it starts now that the task's own
  // status is reported. A Kafka announcement's success is followed by
  // "processing", which the task reads until the results consumer sets its
  // final status; a result for a final task is refused.
  void Reported(const CustomTask& task, const Error& outcome) override {
    if (d_.checkers) d_.checkers->Release(task.id, !outcome);
    const std::string& type = d_.cfg->application.speech_to_text_type;
    if (!outcome && (type == "kafka" || type == "kelvo")) CountRequestAnnounced(type);
    if (outcome || type != "kafka") return;
    Error e;
    for (int attempt = 0; attempt < kMarkAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kMarkPause);
      if (!(e = d_.tasks->UpdateTaskStatusToProcessing(deadlines_.Peer(kTaskServicePeer), task.id))) return;
    }
    d_.logger->Named("processSubtitlesTask - ")
        ->Error(fmt::format("task {} announced but not marked processing: its result is taken as for a final task "
                            "after a grace: {}",
                            task.id.str(), e.message()));
  }

 private:
  SpeechDeps d_;
  bool summary_;
  CallDeadlines deadlines_;  // of the record lookup; the task's own shutdown cuts it
};

}  // namespace

ProcessorTable NewSpeechProcessors(SpeechDeps deps) {
  return {{std::string(kConvertSubtitlesTask), std::make_shared<SubtitleTaskProcessor>(deps, false)},
          {std::string(kConvertSubtitlesSummarizationTask), std::make_shared<SubtitleTaskProcessor>(deps, true)},
          {std::string(kConvertAudioToSpeechToTextTask), NewSpeechPreparationProcessor(std::move(deps))}};
}

}  // namespace castrel
