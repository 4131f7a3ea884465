// Log channels: the texts of the publication's middle steps go to the
// process-wide plain logger, where the deployment's log readers look for them
// (the speakers, users and emotions lines, the failures to write or upload a
// file, "Failed to send subtitles to inspection", "Summary len:%d" and the
// summary's failure: PlainError, PlainLog below); every other line goes to
// the consumer's structured logger, "speech to text kafka adapter".
#include "recognition/kafka/results_consumer.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "results/dlp.h"
#include "results/publication.h"
#include "results/results.h"
#include "ops/metrics/result_metrics.h"
#include "ports/processor.h"

namespace castrel {
namespace {

// After a fetch error other than the read time-out (a deleted topic, a
// broker gone) or a failed commit, so that a failure answered at once does
// not spin the worker and flood the log.
constexpr std::chrono::milliseconds kFetchErrorPause{200};

// The backoff of a result whose task status could not be set.
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLastRetry{60};
// A journal that cannot be written (a full disk): the message is read again
// after this pause.
constexpr std::chrono::seconds kJournalFailurePause{1};

constexpr const char* kFailedToProcess = "Failed to process subtitles";
constexpr const char* kChannel = "kafka";
constexpr const char* kMessageDirPrefix = "result-";

void PlainError(const std::string& msg) { PlainLog(PlainLevel::kError, msg); }

// The Kafka channel: the WEBVTT track, the subtitles document and the
// summary when the result has one, published unencrypted; its DLP rule
// submits the subtitles document as published (InspectPublishedSubtitles),
// inline, before any file is written. Its message is committed and never
// comes again, so a stage that fails sets the task's error; only a failed
// summary is left out.
class KafkaChannel final : public ResultChannel {
 public:
  // True once the task has its error.
  using SetError = std::function<bool(const std::string&)>;
  using RunOnce = std::function<Error(std::string_view, const std::function<Error()>&)>;
  KafkaChannel(const Logger& log, const CallDeadlines& dl, const DlpDeps& dlp, const CustomTask& task,
               const ConvertSubtitlesTaskMetadata& meta, KafkaJSONFormat doc, SetError set_error, RunOnce once)
      : log_(log),
        dl_(dl),
        dlp_(dlp),
        task_(task),
        meta_(meta),
        doc_(std::move(doc)),
        set_error_(std::move(set_error)),
        once_(std::move(once)) {}

  std::vector<RecognitionEntry>* Entries() override { return &doc_.data; }
  bool SpeakersFallback() const override { return false; }
  EmotionReports Emotions() const override { return {task_.record_id.str(), task_.created_at, false}; }
  void InspectPublishedSubtitles() override {
    subtitles_ = MarshalKafkaJSON(doc_);
    if (once_("dlp", [&] { return castrel::InspectPublishedSubtitles(dlp_, task_, subtitles_, meta_.record_id); }))
      PlainError("Failed to send subtitles to inspection");
  }
  std::vector<ResultFile> Documents() override {
    std::vector<ResultFile> files{{"asr.wav.vtt", VttText(doc_)}, {"subtitles.json", std::move(subtitles_)}};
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
        log_.Error(fmt::format("failure to update success status of task {}: {}", task_.id.str(), err.message()));
        return PublicationOutcome::kNotPublished;
      default:
        log_.Error(fmt::format("{} of task {}: {}", StageName(stage), task_.id.str(), err.message()));
    }
    // Likely the shutdown's own doing: the consumer reports the task
    // stopped instead.
    if (dl_.Stopping()) return PublicationOutcome::kNotPublished;
    // An error report cut by the shutdown leaves the task to "worker stopped".
    return set_error_(kFailedToProcess) ? PublicationOutcome::kErrorReported : PublicationOutcome::kNotPublished;
  }
  Error Once(std::string_view step, const std::function<Error()>& run) override { return once_(step, run); }

 private:
  const Logger& log_;
  const CallDeadlines& dl_;
  const DlpDeps& dlp_;
  const CustomTask& task_;
  const ConvertSubtitlesTaskMetadata& meta_;
  KafkaJSONFormat doc_;
  std::string subtitles_;  // the subtitles document, made by InspectPublishedSubtitles before Documents
  SetError set_error_;
  RunOnce once_;
};
// The task a result message answers: its (last) "rqId" header.
std::optional<Uuid> TaskIdOf(const kafka::Message& m) {
  const kafka::Header* rq = nullptr;
  for (const auto& h : m.headers)
    if (h.key == "rqId") rq = &h;
  if (!rq) return std::nullopt;
  return Uuid::Parse(rq->value);
}

}  // namespace

ResultsConsumer::ResultsConsumer(ResultsConsumerDeps deps)
    : d_(std::move(deps)),
      log_(d_.ports.logger->Named("speech to text kafka adapter")),
      journal_(ResultJournal::DirOf(d_.ports.cfg->application.working_directory)) {
  if (!d_.deadlines) d_.deadlines = std::make_shared<CallDeadlines>(*d_.ports.cfg);
}

ResultsConsumer::~ResultsConsumer() { Stop(); }

Result<std::unique_ptr<ResultsConsumer>> ResultsConsumer::New(ResultsConsumerDeps deps) {
  std::unique_ptr<ResultsConsumer> c(new ResultsConsumer(std::move(deps)));
  const Config& cfg = *c->d_.ports.cfg;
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
    c->handle_timeouts_[topic.topic_name] = topic.reader_handle_timeout;
    c->readers_.push_back(std::move(*reader));
  }
  return c;
}

void ResultsConsumer::Fetch() {
  // Message directories a killed worker left: none of this run's exists yet.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(RecordsRoot(), ec))
    if (e.path().filename().string().starts_with(kMessageDirPrefix)) std::filesystem::remove_all(e.path(), ec);
  // Read before any new entry is made, so only a stopped worker's are taken.
  auto left = journal_.Pending(*log_);
  for (const auto& e : left) resumed_.insert({e.message.topic, e.message.partition, e.message.offset});
  workers_.emplace_back([this, left = std::move(left)]() mutable { Retries(std::move(left)); });
  for (auto& r : readers_)
    workers_.emplace_back([this, reader = r.get()] {
      const Context ctx = Context::Background().WithLogger(log_);
      while (!stopping_.load()) ProceedSubtitles(ctx, *reader);
      // Leaves the group as the stop begins (once the message being handled
      // is done), so the partitions move on to the others at once.
      reader->Close();
    });
}

void ResultsConsumer::Retries(std::vector<ResultJournal::Entry> left) {
  for (auto& entry : left) {
    if (stopping_.load()) return;  // the rest stay journaled for the next start
    log_->Info(fmt::format("finishing the journaled result {}", entry.id));
    if (Handle(entry) == Handling::kRetry) Later(std::move(entry), kFirstRetry);
  }
  std::unique_lock lock(retry_mu_);
  while (!stopping_.load()) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    auto due = retries_.end();
    for (auto it = retries_.begin(); it != retries_.end(); ++it) {
      if (it->due <= now) {
        due = it;
        break;
      }
      next = std::min(next, it->due);
    }
    if (due == retries_.end()) {
      retry_cv_.wait_until(lock, next);
      continue;
    }
    Retry r = std::move(*due);
    retries_.erase(due);
    lock.unlock();
    if (Handle(r.entry) == Handling::kRetry) Later(std::move(r.entry), std::min<std::chrono::steady_clock::duration>(r.delay * 2, kLastRetry));
    lock.lock();
  }
}

void ResultsConsumer::Later(ResultJournal::Entry entry, std::chrono::steady_clock::duration delay) {
  {
    std::lock_guard lock(retry_mu_);
    retries_.push_back({std::move(entry), std::chrono::steady_clock::now() + delay, delay});
  }
  retry_cv_.notify_all();
}

int ResultsConsumer::AssignedPartitions() {
  int n = 0;
  for (auto& r : readers_) n += r->AssignedPartitions();
  return n;
}

void ResultsConsumer::BeginStop() {
  {
    std::lock_guard lock(retry_mu_);
    stopping_ = true;
  }
  retry_cv_.notify_all();
}

void ResultsConsumer::Stop() {
  BeginStop();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
}

void ResultsConsumer::ProceedSubtitles(const Context& ctx, kafka::Reader& reader) {
  auto m = reader.FetchMessage(ctx.WithTimeout(d_.fetch_wait));
  for (const auto& r : reader.TakeOffsetResets(ctx.WithTimeout(d_.fetch_wait))) {
    const std::string lost = r.to < 0    ? "an unknown number of results"
                             : r.lost() ? fmt::format("the results at offsets {} to {}", r.from, r.to - 1)
                                        : std::string("no result");
    log_->Error(fmt::format("results reader of {} [{}]: position {} is out of range; reading goes on from the earliest "
                            "offset{}: {} lost, removed before they were read",
                            r.topic, r.partition, r.from, r.to < 0 ? "" : fmt::format(" {}", r.to), lost));
    CountOffsetReset(r.topic, r.lost());
  }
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
  // A worker that died between journaling a message and committing it gets
  // the message again: the journal's copy is the one handled.
  if (resumed_.count({m->topic, m->partition, m->offset})) {
    log_->Info(fmt::format("result at {}/{}/{} is finished from the journal", m->topic, m->partition, m->offset));
    if (Error e = reader.CommitMessages(ctx, {*m})) log_->Error(e.message());
    return;
  }
  // Journaled before the commit: from the commit on, the journal is the
  // only copy of the result. A message without a task is only consumed; one
  // that cannot be journaled is not committed, and is read again.
  const auto task_id = TaskIdOf(*m);
  std::optional<ResultJournal::Entry> entry;
  if (task_id) {
    auto journaled = journal_.Add(task_id->str(), *m);
    if (!journaled) {
      log_->Error(fmt::format("result of task {} at {}/{}/{} is left uncommitted, to be read again: it cannot be "
                              "journaled: {}",
                              task_id->str(), m->topic, m->partition, m->offset, journaled.error().message()));
      reader.Rewind({*m});
      std::this_thread::sleep_for(kJournalFailurePause);
      return;
    }
    entry = std::move(*journaled);
  }
  if (Error e = reader.CommitMessages(ctx, {*m})) {
    // The reader has gone back to the message: it comes again next cycle
    // (or to the partition's next owner).
    log_->Error(fmt::format("result at {}/{}/{} is read again: its commit failed: {}", m->topic, m->partition,
                            m->offset, e.message()));
    CountResultCommitFailure(m->topic);
    if (entry) journal_.Remove(*entry);
    std::this_thread::sleep_for(kFetchErrorPause);
    return;
  }
  if (entry && Handle(*entry) == Handling::kRetry) Later(std::move(*entry), kFirstRetry);
}

std::string ResultsConsumer::RecordsRoot() const {
  const std::string& wd = d_.ports.cfg->application.working_directory;
  return JoinPath({wd.empty() ? "." : wd, "records"});
}

Result<std::string> ResultsConsumer::MessageDirectory() const {
  const std::string root = RecordsRoot();
  if (Error e = MakeDirectories(root)) return Fail(e);
  return MakeTempDirectory(root, kMessageDirPrefix);
}

ResultsConsumer::Handling ResultsConsumer::Handle(const ResultJournal::Entry& entry) {
  ++handling_;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{handling_};
  // Every call of this handling ends within the topic's handleTimeout; one
  // cut by it leaves the result to be tried again.
  const auto bound = handle_timeouts_.find(entry.message.topic);
  const CallDeadlines::ThreadBound scope(bound == handle_timeouts_.end() ? Context::Clock::duration::zero()
                                                                         : bound->second);
  auto task_id = TaskIdOf(entry.message);
  const Published published = task_id ? Publish(*task_id, entry) : Published::kDone;
  const auto age = std::chrono::system_clock::now() - entry.journaled;
  if (published == Published::kTooEarly) {
    // Never "worker stopped" here: the task may be final already.
    if (d_.deadlines->Stopping() || age < d_.announced_grace) return Handling::kRetry;
    Refuse(*task_id, "final task", "its task was already reported successful");
  } else if (published == Published::kNotSet && d_.deadlines->Stopping()) {
    // The message is committed and will not come again: its task must not
    // stay as it was without a word. Should even that report fail, the entry
    // stays and the next start finishes the result.
    log_->Error(fmt::format("result of task {} not finished before the worker stopped", task_id->str()));
    if (Error e = d_.ports.tasks->UpdateTaskStatusToError(d_.deadlines->FinalReport(), *task_id, std::string(kWorkerStopped))) {
      log_->Error(fmt::format("failure to report task {} stopped: {}", task_id->str(), e.message()));
      return Handling::kRetry;
    }
  } else if (published == Published::kNotSet) {
    if (age < d_.retry_for) {
      log_->Info(fmt::format("result of task {} stays journaled to be tried again", task_id->str()));
      return Handling::kRetry;
    }
    log_->Error(fmt::format("result of task {} given up: its task status could not be set within {} min",
                            task_id->str(), std::chrono::duration_cast<std::chrono::minutes>(d_.retry_for).count()));
    CountResultGivenUp(kChannel);
  }
  if (!entry.id.empty()) journal_.Remove(entry);
  return Handling::kDone;
}

void ResultsConsumer::Refuse(const Uuid& task_id, std::string_view reason, const std::string& detail) const {
  log_->Error(fmt::format("result for task {} refused ({}): {}; it is consumed and written nowhere", task_id.str(),
                          reason, detail));
  CountResultRefused(kChannel, reason);
}

// Publication may be cut by a crash at any point and run again from the
// journal. Each step is then harmless to repeat or done once:
//  - reads (task, speakers, users, file data), local files and the final
//    status, which sets the same status again, are repeated;
//  - the emotion reports, the DLP submission, the record file update and
//    the three uploads would be seen twice by their peers: each is noted
//    done in the journal once it succeeded (Once) and skipped by a later
//    run. Only a crash in the moment between a peer's answer and that note
//    repeats the step; an upload so repeated puts the same bytes under the
//    same key, and the peers take no idempotency key to close the rest.
Error ResultsConsumer::Once(const ResultJournal::Entry& entry, std::string_view name, const std::function<Error()>& step) {
  if (!entry.id.empty() && journal_.Done(entry, std::string(name))) {
    log_->Info(fmt::format("result {}: {} already done", entry.id, name));
    return Error();
  }
  Error e = step();
  if (!e && !entry.id.empty()) journal_.Mark(entry, std::string(name), *log_);
  return e;
}

ResultsConsumer::Published ResultsConsumer::Publish(const Uuid& task_id, const ResultJournal::Entry& entry) {
  const kafka::Message& m = entry.message;
  const CallDeadlines& dl = *d_.deadlines;
  auto task = d_.ports.tasks->GetCustomTaskByID(dl.Peer(kTaskServicePeer), task_id);
  if (!task) {
    if (task.error().Contains(kPeerNotFound)) {
      Refuse(task_id, "unknown task", task.error().message());
      return Published::kDone;
    }
    log_->Error(fmt::format("Failed to get task:{}", task.error().message()));
    return Published::kNotSet;
  }
  // A task whose metadata does not read is left to the publication, which
  // sets its error.
  auto meta = task->ConvertSubtitlesTaskMetadata();
  if (const std::string why = ResultRefusal(*task, meta ? meta->record_id : task->record_id); !why.empty()) {
    Refuse(task_id, why, fmt::format("a {} task, status {:?}, of record {}", task->task_type, task->status,
                                    task->record_id.str()));
    return Published::kDone;
  }
  if (task->status == kJobSuccess) return Published::kTooEarly;
  // True once the task has its error: a report cut by the shutdown leaves
  // the task to Handle's "worker stopped".
  const std::function<bool(const std::string&)> set_error = [&](const std::string& text) {
    Error e = d_.ports.tasks->UpdateTaskStatusToError(dl.Peer(kTaskServicePeer), task_id, text);
    if (e) log_->Error(fmt::format("failure to update error status of task {}: {}", task_id.str(), e.message()));
    return !e;
  };

  auto doc = ParseKafkaJSON(m.value);
  if (!doc) {
    log_->Error(fmt::format("Error cast kafka response:{}", doc.error().message()));
    return set_error(doc.error().message()) ? Published::kDone : Published::kNotSet;
  }
  if (!doc->errors.empty()) {
    const std::string list = GoValueText(doc->errors);
    log_->Error(fmt::format("Error process subtitles: {}", list));
    return set_error(fmt::format("{}: {}", kFailedToProcess, list)) ? Published::kDone : Published::kNotSet;
  }

  if (!meta) {
    log_->Error(fmt::format("Failed to get task:{}", meta.error().message()));
    return set_error(kFailedToProcess) ? Published::kDone : Published::kNotSet;
  }
  // The message's files live in a directory of its own, made fresh and
  // removed whichever way the handling ends: nothing a path from the
  // message could name, or a link planted in a shared directory, is written.
  auto local = MessageDirectory();
  if (!local) {
    log_->Error(fmt::format("Failed to create the result directory:{}", local.error().message()));
    return set_error(kFailedToProcess) ? Published::kDone : Published::kNotSet;
  }
  RemoveTreeOnExit cleanup(*local);
  const DlpDeps dlp = d_.Dlp(log_);
  KafkaChannel channel(*log_, dl, dlp, *task, *meta, std::move(*doc), set_error,
                       [&](std::string_view step, const std::function<Error()>& run) { return Once(entry, step, run); });
  const PublicationDeps pd = d_.Publication(log_);
  PublicationInput in{*task, meta->record_id, DirPath(meta->s3_data.path), *local, std::nullopt};
  const PublicationOutcome outcome = ResultPublication(pd, std::move(in), channel).Run();
  if (outcome == PublicationOutcome::kPublished) CountResultPublished(kChannel);
  return outcome == PublicationOutcome::kNotPublished ? Published::kNotSet : Published::kDone;
}

}  // namespace castrel
