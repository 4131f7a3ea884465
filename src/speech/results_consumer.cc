#include "speech/results_consumer.h"

#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "speech/dlp.h"
#include "speech/results.h"
#include "ports/processor.h"

namespace castrel {
namespace {

// After a fetch error other than the read time-out (a deleted topic, a
// broker gone) or a failed commit, so that a failure answered at once does
// not spin the worker and flood the log.
constexpr std::chrono::milliseconds kFetchErrorPause{200};

constexpr const char* kFailedToProcess = "Failed to process subtitles";
constexpr const char* kMessageDirPrefix = "result-";

void PlainError(const std::string& msg) { PlainLog(PlainLevel::kError, msg); }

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
      log_(d_.logger->Named("speech to text kafka adapter")),
      journal_(ResultJournal::DirOf(d_.cfg->application.working_directory)) {
  if (!d_.deadlines) d_.deadlines = std::make_shared<CallDeadlines>(*d_.cfg);
}

ResultsConsumer::~ResultsConsumer() { Stop(); }

Result<std::unique_ptr<ResultsConsumer>> ResultsConsumer::New(ResultsConsumerDeps deps) {
  std::unique_ptr<ResultsConsumer> c(new ResultsConsumer(std::move(deps)));
  const Config& cfg = *c->d_.cfg;
  auto main = cfg.infrastructure.kafka.find("main");
  if (main == cfg.infrastructure.kafka.end()) return c;
  const KafkaSSLAuth& a = cfg.application.kafka_ssl_auth;
  const kafka::ClientCert cert{a.ssl_auth_enabled, a.ssl_auth_cert, a.ssl_auth_private_key,
                               a.ssl_auth_insecure_skip_verify};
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
  // Message directories a killed worker left: none of this run's exists yet.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(RecordsRoot(), ec))
    if (e.path().filename().string().starts_with(kMessageDirPrefix)) std::filesystem::remove_all(e.path(), ec);
  // Read before any new entry is made, so only a stopped worker's are taken.
  auto left = journal_.Pending(*log_);
  for (const auto& e : left) resumed_.insert({e.message.topic, e.message.partition, e.message.offset});
  if (!left.empty())
    workers_.emplace_back([this, left = std::move(left)] {
      for (const auto& entry : left) {
        if (stopping_.load()) return;  // the rest stay journaled for the next start
        log_->Info(fmt::format("finishing the journaled result {}", entry.id));
        Handle(entry);
      }
    });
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
  // A worker that died between journaling a message and committing it gets
  // the message again: the journal's copy is the one handled.
  if (resumed_.count({m->topic, m->partition, m->offset})) {
    log_->Info(fmt::format("result at {}/{}/{} is finished from the journal", m->topic, m->partition, m->offset));
    if (Error e = reader.CommitMessages(ctx, {*m})) log_->Error(e.message());
    return;
  }
  // Journaled before the commit: from the commit on, the journal is the
  // only copy of the result. A message without a task is only consumed.
  // When the entry cannot be written the result is still handled (it would
  // only be lost to a crash); the failure is logged.
  ResultJournal::Entry entry{{}, *m};
  if (auto task_id = TaskIdOf(*m)) {
    auto journaled = journal_.Add(task_id->str(), *m);
    if (journaled) entry = std::move(*journaled);
    else log_->Error(fmt::format("result of task {} is not journaled and would not survive a crash: {}",
                                 task_id->str(), journaled.error().message()));
  }
  if (Error e = reader.CommitMessages(ctx, {*m})) {
    // The reader has gone back to the message: it comes again next cycle.
    log_->Error(e.message());
    if (!entry.id.empty()) journal_.Remove(entry);
    std::this_thread::sleep_for(kFetchErrorPause);
    return;
  }
  Handle(entry);
}

std::string ResultsConsumer::RecordsRoot() const {
  const std::string& wd = d_.cfg->application.working_directory;
  return JoinPath({wd.empty() ? "." : wd, "records"});
}

Result<std::string> ResultsConsumer::MessageDirectory() const {
  const std::string root = RecordsRoot();
  if (Error e = MakeDirectories(root)) return Fail(e);
  return MakeTempDirectory(root, kMessageDirPrefix);
}

void ResultsConsumer::Handle(const ResultJournal::Entry& entry) {
  auto task_id = TaskIdOf(entry.message);
  if (!task_id) return;
  // A failure that is not the shutdown's is given up as before the journal
  // (it is logged); the entry goes either way once the task has its word.
  if (!Publish(*task_id, entry) && d_.deadlines->Stopping()) {
    // The message is committed and will not come again: its task must not
    // stay as it was without a word. Should even that report fail, the entry
    // stays and the next start finishes the result.
    log_->Error(fmt::format("result of task {} not finished before the worker stopped", task_id->str()));
    if (Error e = d_.tasks->UpdateTaskStatusToError(d_.deadlines->FinalReport(), *task_id, std::string(kWorkerStopped))) {
      log_->Error(fmt::format("failure to report task {} stopped: {}", task_id->str(), e.message()));
      return;
    }
  }
  if (!entry.id.empty()) journal_.Remove(entry);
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
Error ResultsConsumer::Once(const ResultJournal::Entry& entry, const char* name, const std::function<Error()>& step) {
  if (!entry.id.empty() && journal_.Done(entry, name)) {
    log_->Info(fmt::format("result {}: {} already done", entry.id, name));
    return Error();
  }
  Error e = step();
  if (!e && !entry.id.empty()) journal_.Mark(entry, name, *log_);
  return e;
}

bool ResultsConsumer::Publish(const Uuid& task_id, const ResultJournal::Entry& entry) {
  const kafka::Message& m = entry.message;
  const CallDeadlines& dl = *d_.deadlines;
  auto task = d_.tasks->GetCustomTaskByID(dl.Peer(kTaskServicePeer), task_id);
  if (!task) {
    log_->Error(fmt::format("Failed to get task:{}", task.error().message()));
    return false;
  }
  // True once the task has its error: a report cut by the shutdown leaves
  // the task to Handle's "worker stopped".
  auto set_error = [&](const std::string& text) {
    Error e = d_.tasks->UpdateTaskStatusToError(dl.Peer(kTaskServicePeer), task_id, text);
    if (e) log_->Error(fmt::format("failure to update error status of task {}: {}", task_id.str(), e.message()));
    return !e;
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

  auto speakers = GetSpeakersJSON(*d_.repo, dl.Store(), *task, false);
  if (!speakers) PlainError(fmt::format("download record with err: {}", speakers.error().message()));
  ApplySpeakers(doc->data, ResolveUsers(*d_.capi, dl, speakers.value_or(std::vector<std::string>{}), PlainError));
  (void)Once(entry, "emotions", [&] {
    ReportEmotions(*d_.orvo, dl, doc->data, {task->RecordID.str(), task->CreatedAt, false}, PlainError);
    return Error();  // each report's failure is logged and not retried
  });

  auto meta = task->ConvertSubtitlesTaskMetadata();
  if (!meta) {
    log_->Error(fmt::format("Failed to get task:{}", meta.error().message()));
    return false;
  }
  auto file = d_.orvo->GetRecordFileDataByRecordID(dl.Peer(kVideoApiPeer), meta->record_id);
  if (!file) {
    log_->Error(fmt::format("Failed to get record file:{}", file.error().message()));
    return set_error(kFailedToProcess);
  }
  RecordFileData fd = file->GetFileData();
  const std::string store_dir = DirPath(meta->s3_data.path);

  // The message's files live in a directory of its own, made fresh and
  // removed whichever way the handling ends: nothing a path from the
  // message could name, or a link planted in a shared directory, is written.
  auto local = MessageDirectory();
  if (!local) {
    PlainError(fmt::format("Failed to create the result directory:{}", local.error().message()));
    return false;
  }
  RemoveTreeOnExit cleanup(*local);
  const std::string vtt = JoinPath({*local, "asr.wav.vtt"}), subs = JoinPath({*local, "subtitles.json"});
  if (Error e = WriteNewFile(vtt, VttText(*doc))) PlainError(fmt::format("Failed to write asr.wav.vtt file:{}", e.message()));
  if (Error e = Once(entry, "track", [&] {
        return d_.repo->UploadFileByPathByS3ID(dl.Store(), JoinPath({store_dir, "asr.wav.vtt"}), vtt, fd.s3_id);
      })) {
    PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", e.message()));
    return false;
  }

  const std::string document = MarshalKafkaJSON(*doc);
  const DlpDeps dd{&d_.cfg->application, d_.orvo.get(), d_.capi.get(), d_.conference.get(), d_.dlp.get(), log_,
                   &dl};
  if (Once(entry, "dlp", [&] { return SendSubtitlesToDLPInspection(dd, *task, document, meta->record_id); }))
    PlainError("Failed to send subtitles to inspection");
  if (Error e = WriteNewFile(subs, document)) {
    PlainError(fmt::format("Failed to write subtitles.json file:{}", e.message()));
    return false;
  }
  if (Error e = Once(entry, "document", [&] {
        return d_.repo->UploadFileByPathByS3ID(dl.Store(), JoinPath({store_dir, "subtitles.json"}), subs, fd.s3_id);
      })) {
    PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", e.message()));
    return false;
  }

  const auto summary_members = doc->summary.empty() ? 0 : nlohmann::json::parse(doc->summary).size();
  PlainLog(PlainLevel::kInfo, fmt::format("Summary len:{}", summary_members));
  RecordFileData published;
  published.subtitles = JoinPath({store_dir, "asr.wav.vtt"});
  published.subtitles_json = JoinPath({store_dir, "subtitles.json"});
  Error summary = Once(entry, "summary", [&] {
    auto key = CreateSummary(*local, doc->summary, *meta, fd);
    return key ? Error() : key.error();
  });
  if (!summary) {
    published.summary = JoinPath({store_dir, "summary.json"});  // the key CreateSummary gives
    published.protocol_type = GetProtocolType(doc->summary);
  } else {
    PlainError(fmt::format("Failed to create summary: {}", summary.message()));
  }
  if (Error e = Once(entry, "record-file",
                     [&] { return d_.orvo->UpdateRecordFileData(dl.Peer(kVideoApiPeer), file->ID, published.Marshal()); })) {
    log_->Error(fmt::format("Failed to UpdateRecordFileData subtitles s3 path :{}", e.message()));
    return set_error(kFailedToProcess);
  }
  if (Error e = d_.tasks->UpdateTaskStatusToSuccess(dl.Peer(kTaskServicePeer), task_id)) {
    log_->Error(fmt::format("failure to update success status of task {}: {}", task_id.str(), e.message()));
    return false;
  }
  return true;
}

Result<std::string> ResultsConsumer::CreateSummary(const std::string& local_dir, const std::string& summary,
                                                   const ConvertSubtitlesTaskMetadata& meta,
                                                   const RecordFileData& file_data) {
  if (summary.empty()) return Failf("No summary");
  const std::string local = JoinPath({local_dir, "summary.json"});
  if (Error e = WriteNewFile(local, summary)) {
    PlainError(e.message());
    return Fail(e);
  }
  const std::string key = JoinPath({DirPath(meta.s3_data.path), "summary.json"});
  Error e = d_.repo->UploadFileByPathByS3ID(d_.deadlines->Store(), key, local, file_data.s3_id);
  std::error_code ec;
  std::filesystem::remove(local, ec);
  if (e) {
    PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", e.message()));
    return Fail(e);
  }
  return key;
}

}  // namespace castrel
