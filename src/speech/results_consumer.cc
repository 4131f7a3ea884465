#include "speech/results_consumer.h"

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "speech/dlp.h"
#include "speech/results.h"

namespace castrel {
namespace {

// After a fetch error other than the read time-out (a deleted topic, a
// broker gone) or a failed commit, so that a failure answered at once does
// not spin the worker and flood the log.
constexpr std::chrono::milliseconds kFetchErrorPause{200};

constexpr const char* kFailedToProcess = "Failed to process subtitles";

void PlainError(const std::string& msg) { PlainLog(PlainLevel::kError, msg); }

// Local files of one message, removed whichever way its handling ends.
class RemoveFilesOnExit {
 public:
  void Add(std::string path) { paths_.push_back(std::move(path)); }
  ~RemoveFilesOnExit() {
    std::error_code ec;
    for (const auto& p : paths_) std::filesystem::remove(p, ec);
  }

 private:
  std::vector<std::string> paths_;
};

}  // namespace

ResultsConsumer::ResultsConsumer(ResultsConsumerDeps deps)
    : d_(std::move(deps)), log_(d_.logger->Named("speech to text kafka adapter")) {}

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

void ResultsConsumer::Stop() {
  stopping_ = true;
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
  if (Error e = reader.CommitMessages(ctx, {*m})) {
    // The reader has gone back to the message: it comes again next cycle.
    log_->Error(e.message());
    std::this_thread::sleep_for(kFetchErrorPause);
    return;
  }
  Handle(ctx, *m);
}

Result<std::string> ResultsConsumer::LocalPath(const std::string& store_dir, const std::string& name) const {
  const std::string& wd = d_.cfg->application.working_directory;
  const std::string root = JoinPath({wd.empty() ? "." : wd, "records"});
  const std::string path = JoinPath({root, store_dir, name});
  if (!PathWithin(root, path)) return Failf("local path of {:?} leaves the records directory", store_dir);
  return path;
}

void ResultsConsumer::Handle(const Context& ctx, const kafka::Message& m) {
  const Context bg = Context::Background();
  std::map<std::string, std::string> headers;
  for (const auto& h : m.headers) headers[h.key] = h.value;
  auto rq = headers.find("rqId");
  if (rq == headers.end()) return;
  auto task_id = Uuid::Parse(rq->second);
  if (!task_id) return;

  auto task = d_.tasks->GetCustomTaskByID(ctx, *task_id);
  if (!task) {
    log_->Error(fmt::format("Failed to get task:{}", task.error().message()));
    return;
  }
  auto set_error = [&](const std::string& text) { (void)d_.tasks->UpdateTaskStatusToError(bg, *task_id, text); };

  auto doc = ParseKafkaJSON(m.value);
  if (!doc) {
    log_->Error(fmt::format("Error cast kafka response:{}", doc.error().message()));
    set_error(doc.error().message());
    return;
  }
  if (!doc->errors.empty()) {
    const std::string list = GoValueText(doc->errors);
    log_->Error(fmt::format("Error process subtitles: {}", list));
    set_error(fmt::format("{}: {}", kFailedToProcess, list));
    return;
  }

  auto speakers = GetSpeakersJSON(*d_.repo, ctx, *task, false);
  if (!speakers) PlainError(fmt::format("download record with err: {}", speakers.error().message()));
  ApplySpeakers(doc->data, ResolveUsers(*d_.capi, ctx, speakers.value_or(std::vector<std::string>{}), PlainError));
  ReportEmotions(*d_.orvo, ctx, doc->data, {task->RecordID.str(), task->CreatedAt, false}, PlainError);

  auto meta = task->ConvertSubtitlesTaskMetadata();
  if (!meta) {
    log_->Error(fmt::format("Failed to get task:{}", meta.error().message()));
    return;
  }
  auto file = d_.orvo->GetRecordFileDataByRecordID(ctx, meta->record_id);
  if (!file) {
    log_->Error(fmt::format("Failed to get record file:{}", file.error().message()));
    set_error(kFailedToProcess);
    return;
  }
  RecordFileData fd = file->GetFileData();
  const std::string store_dir = DirPath(meta->s3_data.path);

  RemoveFilesOnExit cleanup;
  auto vtt = LocalPath(store_dir, "asr.wav.vtt");
  auto subs = LocalPath(store_dir, "subtitles.json");
  if (!vtt || !subs) {
    PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", (vtt ? subs : vtt).error().message()));
    return;
  }
  cleanup.Add(*vtt);
  cleanup.Add(*subs);
  (void)Vtt(*doc, *vtt);
  if (Error e = d_.repo->UploadFileByPathByS3ID(ctx, JoinPath({store_dir, "asr.wav.vtt"}), *vtt, fd.s3_id)) {
    PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", e.message()));
    return;
  }

  const std::string document = MarshalKafkaJSON(*doc);
  const DlpDeps dd{&d_.cfg->application, d_.orvo.get(), d_.capi.get(), d_.conference.get(), d_.dlp.get(), log_};
  if (SendSubtitlesToDLPInspection(dd, ctx, *task, document, meta->record_id))
    PlainError("Failed to send subtitles to inspection");
  if (Error e = WriteFile(*subs, document)) {
    PlainError(fmt::format("Failed to write subtitles.json file:{}", e.message()));
    return;
  }
  if (Error e = d_.repo->UploadFileByPathByS3ID(ctx, JoinPath({store_dir, "subtitles.json"}), *subs, fd.s3_id)) {
    PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", e.message()));
    return;
  }

  const auto summary_members = doc->summary.empty() ? 0 : nlohmann::json::parse(doc->summary).size();
  PlainLog(PlainLevel::kInfo, fmt::format("Summary len:{}", summary_members));
  RecordFileData published;
  published.subtitles = JoinPath({store_dir, "asr.wav.vtt"});
  published.subtitles_json = JoinPath({store_dir, "subtitles.json"});
  if (auto key = CreateSummary(ctx, doc->summary, *meta, fd)) {
    published.summary = *key;
    published.protocol_type = GetProtocolType(doc->summary);
  } else {
    PlainError(fmt::format("Failed to create summary: {}", key.error().message()));
  }
  if (Error e = d_.orvo->UpdateRecordFileData(ctx, file->ID, published.Marshal())) {
    log_->Error(fmt::format("Failed to UpdateRecordFileData subtitles s3 path :{}", e.message()));
    set_error(kFailedToProcess);
    return;
  }
  (void)d_.tasks->UpdateTaskStatusToSuccess(bg, *task_id);
}

Result<std::string> ResultsConsumer::CreateSummary(const Context& ctx, const std::string& summary,
                                                   const ConvertSubtitlesTaskMetadata& meta,
                                                   const RecordFileData& file_data) {
  if (summary.empty()) return Failf("No summary");
  const std::string store_dir = DirPath(meta.s3_data.path);
  auto local = LocalPath(store_dir, "summary.json");
  if (!local) return Fail(local.error());
  RemoveFilesOnExit cleanup;
  cleanup.Add(*local);
  if (Error e = MakeDirectories(DirPath(*local))) {
    PlainError(e.message());
    return Fail(e);
  }
  if (Error e = WriteFile(*local, summary)) {
    PlainError(e.message());
    return Fail(e);
  }
  const std::string key = JoinPath({store_dir, "summary.json"});
  if (Error e = d_.repo->UploadFileByPathByS3ID(ctx, key, *local, file_data.s3_id)) {
    PlainError(fmt::format("Failed to save saveConvertedFilesToS3:{}", e.message()));
    return Fail(e);
  }
  return key;
}

}  // namespace castrel
