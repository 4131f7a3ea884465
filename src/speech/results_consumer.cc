#include "speech/results_consumer.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "speech/dlp.h"
#include "speech/publication.h"
#include "speech/results.h"
#include "ports/processor.h"

namespace castrel {
namespace {

// After a fetch error other than the read time-out (a deleted topic, a
// broker gone) or a failed commit, so that a failure answered at once does
// not spin the worker and flood the log.
constexpr std::chrono::milliseconds kFetchErrorPause{200};

constexpr const char* kFailedToProcess = "Failed to process subtitles";

void PlainError(const std::string& msg) { PlainLog(PlainLevel::kError, msg); }

// The Kafka channel: the WEBVTT track, the subtitles document (submitted to
// DLP inspection first) and the summary when the result has one, published
// unencrypted. Its message is committed and never comes again, so a stage
// that fails sets the task's error; only a failed summary is left out.
class KafkaChannel final : public ResultChannel {
 public:
  using SetError = std::function<bool(const std::string&)>;
  KafkaChannel(const Logger& log, const CallDeadlines& dl, const DlpDeps& dlp, const CustomTask& task,
               const ConvertSubtitlesTaskMetadata& meta, KafkaJSONFormat doc, SetError set_error)
      : log_(log),
        dl_(dl),
        dlp_(dlp),
        task_(task),
        meta_(meta),
        doc_(std::move(doc)),
        set_error_(std::move(set_error)) {}

  std::vector<RecognitionEntry>* Entries() override { return &doc_.data; }
  bool SpeakersFallback() const override { return false; }
  EmotionReports Emotions() const override { return {task_.RecordID.str(), task_.CreatedAt, false}; }
  std::vector<ResultFile> Documents() override {
    std::vector<ResultFile> files{{"asr.wav.vtt", VttText(doc_)}};
    std::string document = MarshalKafkaJSON(doc_);
    if (SendSubtitlesToDLPInspection(dlp_, task_, document, meta_.record_id))
      PlainError("Failed to send subtitles to inspection");
    files.push_back({"subtitles.json", std::move(document)});
    PlainLog(PlainLevel::kInfo,
             fmt::format("Summary len:{}", doc_.summary.empty() ? 0 : nlohmann::json::parse(doc_.summary).size()));
    if (doc_.summary.empty())
      PlainError("Failed to create summary: No summary");
    else
      files.push_back({"summary.json", doc_.summary, true});
    return files;
  }
  RecordFileData Published(const std::string& store_dir, const std::vector<std::string>& names) const override {
    RecordFileData p;
    p.subtitles = JoinPath({store_dir, "asr.wav.vtt"});
    p.subtitles_json = JoinPath({store_dir, "subtitles.json"});
    if (std::find(names.begin(), names.end(), "summary.json") != names.end()) {
      p.summary = JoinPath({store_dir, "summary.json"});
      p.protocol_type = GetProtocolType(doc_.summary);
    }
    return p;
  }
  void StepLine(const std::string& line) override { PlainError(line); }
  PublicationOutcome Failed(PublicationStage stage, const std::string& subject, const Error& err) override {
    switch (stage) {
      case PublicationStage::kRecordFile:
        log_.Error(fmt::format("Failed to get record file:{}", err.message()));
        break;
      case PublicationStage::kDocument:
        PlainError(fmt::format("Failed to write {} file:{}", subject, err.message()));
        break;
      case PublicationStage::kUpload:
        PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", err.message()));
        break;
      case PublicationStage::kRecordFileData:
        log_.Error(fmt::format("Failed to UpdateRecordFileData subtitles s3 path :{}", err.message()));
        break;
      case PublicationStage::kStatus:
        // The one failure with no status to set: the task service itself.
        log_.Error(fmt::format("failure to update success status of task {}: {}", task_.ID.str(), err.message()));
        return PublicationOutcome::kNotPublished;
      default:
        log_.Error(fmt::format("{} of task {}: {}", StageName(stage), task_.ID.str(), err.message()));
    }
    // Likely the shutdown's own doing: the consumer reports the task
    // stopped instead.
    if (dl_.Stopping()) return PublicationOutcome::kNotPublished;
    set_error_(kFailedToProcess);
    return PublicationOutcome::kErrorReported;
  }

 private:
  const Logger& log_;
  const CallDeadlines& dl_;
  const DlpDeps& dlp_;
  const CustomTask& task_;
  const ConvertSubtitlesTaskMetadata& meta_;
  KafkaJSONFormat doc_;
  SetError set_error_;
};

}  // namespace

ResultsConsumer::ResultsConsumer(ResultsConsumerDeps deps)
    : d_(std::move(deps)), log_(d_.logger->Named("speech to text kafka adapter")) {
  if (!d_.deadlines) d_.deadlines = std::make_shared<CallDeadlines>(*d_.cfg);
}

ResultsConsumer::~ResultsConsumer() { Stop(); }

Result<std::unique_ptr<ResultsConsumer>> ResultsConsumer::New(ResultsConsumerDeps deps) {
  std::unique_ptr<ResultsConsumer> c(new ResultsConsumer(std::move(deps)));
  const Config& cfg = *c->d_.cfg;
  auto main = cfg.infrastructure.kafka.find("main");
  if (main == cfg.infrastructure.kafka.end()) return c;
  const kafka::ClientCert cert = kafka::ClientCertOf(cfg.application.kafka_ssl_auth);
  for (const auto& [key, topic] : main->second.topics) {
    if (topic.reader_group_name.empty()) continue;
    auto reader = kafka::NewReader(main->second, cert, topic);
    if (!reader) {
      c->log_->Error(fmt::format("Can't init kafka {}: {}", key, reader.error().message()));
      return Fail(reader.error());
    }
    c->readers_.push_back(std::move(*reader));
  }
  return c;
}

void ResultsConsumer::Fetch() {
  for (auto& r : readers_)
    workers_.emplace_back([this, reader = r.get()] {
      const Context ctx = Context::Background().WithLogger(log_);
      while (!stopping_.load()) ProceedSubtitles(ctx, *reader);
    });
}

int ResultsConsumer::AssignedPartitions() {
  int n = 0;
  for (auto& r : readers_) n += r->AssignedPartitions();
  return n;
}

void ResultsConsumer::BeginStop() { stopping_ = true; }

void ResultsConsumer::Stop() {
  BeginStop();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
}

void ResultsConsumer::ProceedSubtitles(const Context& ctx, kafka::Reader& reader) {
  auto m = reader.FetchMessage(ctx.WithTimeout(d_.fetch_wait));
  if (!m) {
    if (m.error().message().find(kafka::kDeadlineExceeded) == std::string::npos) {
      log_->Error(m.error().message());
      std::this_thread::sleep_for(kFetchErrorPause);
    }
    return;
  }
  // Stopping: not committed, so the group hands the message to the next
  // consumer instead of this one dropping it half done.
  if (stopping_.load()) return;
  if (Error e = reader.CommitMessages(ctx, {*m})) {
    // The reader has gone back to the message: it comes again next cycle.
    log_->Error(e.message());
    std::this_thread::sleep_for(kFetchErrorPause);
    return;
  }
  Handle(*m);
}

Result<std::string> ResultsConsumer::MessageDirectory() const {
  const std::string& wd = d_.cfg->application.working_directory;
  const std::string root = JoinPath({wd.empty() ? "." : wd, "records"});
  if (Error e = MakeDirectories(root)) return Fail(e);
  return MakeTempDirectory(root, "result-");
}

void ResultsConsumer::Handle(const kafka::Message& m) {
  std::map<std::string, std::string> headers;
  for (const auto& h : m.headers) headers[h.key] = h.value;
  auto rq = headers.find("rqId");
  if (rq == headers.end()) return;
  auto task_id = Uuid::Parse(rq->second);
  if (!task_id) return;
  if (Publish(*task_id, m) || !d_.deadlines->Stopping()) return;
  // The message is committed and will not come again: its task must not
  // stay as it was without a word.
  log_->Error(fmt::format("result of task {} not finished before the worker stopped", task_id->str()));
  if (Error e = d_.tasks->UpdateTaskStatusToError(d_.deadlines->FinalReport(), *task_id, std::string(kWorkerStopped)))
    log_->Error(fmt::format("failure to report task {} stopped: {}", task_id->str(), e.message()));
}

bool ResultsConsumer::Publish(const Uuid& task_id, const kafka::Message& m) {
  const CallDeadlines& dl = *d_.deadlines;
  auto task = d_.tasks->GetCustomTaskByID(dl.Peer(kTaskServicePeer), task_id);
  if (!task) {
    log_->Error(fmt::format("Failed to get task:{}", task.error().message()));
    return false;
  }
  const std::function<bool(const std::string&)> set_error = [&](const std::string& text) {
    if (Error e = d_.tasks->UpdateTaskStatusToError(dl.Peer(kTaskServicePeer), task_id, text))
      log_->Error(fmt::format("failure to update error status of task {}: {}", task_id.str(), e.message()));
    return true;
  };

  auto doc = ParseKafkaJSON(m.value);
  if (!doc) {
    log_->Error(fmt::format("Error cast kafka response:{}", doc.error().message()));
    return set_error(doc.error().message());
  }
  if (!doc->errors.empty()) {
    const std::string list = GoValueText(doc->errors);
    log_->Error(fmt::format("Error process subtitles: {}", list));
    return set_error(fmt::format("{}: {}", kFailedToProcess, list));
  }

  auto meta = task->ConvertSubtitlesTaskMetadata();
  if (!meta) {
    log_->Error(fmt::format("Failed to get task:{}", meta.error().message()));
    return set_error(kFailedToProcess);
  }
  // The message's files live in a directory of its own, made fresh and
  // removed whichever way the handling ends: nothing a path from the
  // message could name, or a link planted in a shared directory, is written.
  auto local = MessageDirectory();
  if (!local) {
    PlainError(fmt::format("Failed to create the result directory:{}", local.error().message()));
    return set_error(kFailedToProcess);
  }
  RemoveTreeOnExit cleanup(*local);
  const DlpDeps dlp{&d_.cfg->application, d_.orvo.get(), d_.capi.get(), d_.conference.get(), d_.dlp.get(), log_,
                    &dl};
  KafkaChannel channel(*log_, dl, dlp, *task, *meta, std::move(*doc), set_error);
  const PublicationDeps pd{d_.repo.get(), d_.orvo.get(), d_.tasks.get(), d_.capi.get(), &dl, log_};
  PublicationInput in{*task, meta->record_id, DirPath(meta->s3_data.path), *local, std::nullopt};
  return ResultPublication(pd, std::move(in), channel).Run() != PublicationOutcome::kNotPublished;
}

}  // namespace castrel
