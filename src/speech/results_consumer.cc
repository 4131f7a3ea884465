#include "speech/results_consumer.h"

#include <filesystem>
#include <map>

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

void PlainError(const std::string& msg) { PlainLog(PlainLevel::kError, msg); }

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
  auto set_error = [&](const std::string& text) {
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

  auto speakers = GetSpeakersJSON(*d_.repo, dl.Store(), *task, false);
  if (!speakers) PlainError(fmt::format("download record with err: {}", speakers.error().message()));
  ApplySpeakers(doc->data, ResolveUsers(*d_.capi, dl, speakers.value_or(std::vector<std::string>{}), PlainError));
  ReportEmotions(*d_.orvo, dl, doc->data, {task->RecordID.str(), task->CreatedAt, false}, PlainError);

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
  if (Error e = d_.repo->UploadFileByPathByS3ID(dl.Store(), JoinPath({store_dir, "asr.wav.vtt"}), vtt, fd.s3_id)) {
    PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", e.message()));
    return false;
  }

  const std::string document = MarshalKafkaJSON(*doc);
  const DlpDeps dd{&d_.cfg->application, d_.orvo.get(), d_.capi.get(), d_.conference.get(), d_.dlp.get(), log_,
                   &dl};
  if (SendSubtitlesToDLPInspection(dd, *task, document, meta->record_id))
    PlainError("Failed to send subtitles to inspection");
  if (Error e = WriteNewFile(subs, document)) {
    PlainError(fmt::format("Failed to write subtitles.json file:{}", e.message()));
    return false;
  }
  if (Error e = d_.repo->UploadFileByPathByS3ID(dl.Store(), JoinPath({store_dir, "subtitles.json"}), subs, fd.s3_id)) {
    PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", e.message()));
    return false;
  }

  const auto summary_members = doc->summary.empty() ? 0 : nlohmann::json::parse(doc->summary).size();
  PlainLog(PlainLevel::kInfo, fmt::format("Summary len:{}", summary_members));
  RecordFileData published;
  published.subtitles = JoinPath({store_dir, "asr.wav.vtt"});
  published.subtitles_json = JoinPath({store_dir, "subtitles.json"});
  if (auto key = CreateSummary(*local, doc->summary, *meta, fd)) {
    published.summary = *key;
    published.protocol_type = GetProtocolType(doc->summary);
  } else {
    PlainError(fmt::format("Failed to create summary: {}", key.error().message()));
  }
  if (Error e = d_.orvo->UpdateRecordFileData(dl.Peer(kVideoApiPeer), file->ID, published.Marshal())) {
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
