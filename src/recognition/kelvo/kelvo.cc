/*
 * Asks kelvo to recognise a task's package and hands the wait for the result to a checker, through
 * the start_checker callback. Start and State both decode the task's metadata first, then look up
 * the record file, because kelvo is asked by the file's id and not by the record's. Start reports
 * a failure only through its returned error and leaves the task's status alone, while State also
 * sets the task to error when its query fails.
 */
#include "recognition/kelvo/kelvo.h"

#include <fmt/format.h>

namespace castrel {
namespace {

constexpr const char* kSpeechStore = "speech-to-text";

}  // namespace

KelvoClient::KelvoClient(KelvoDeps deps) : d_(std::move(deps)), log_(d_.logger->Named("processKelvo - ")) {
  // The deadlines may be left unset by the caller. The methods dereference them without a check,
  // so a default is built from the configuration here.
  if (!d_.deadlines) d_.deadlines = std::make_shared<CallDeadlines>(*d_.cfg);
}

void KelvoClient::StartChecker(const std::string& result_key, const std::string& store_dir, const Uuid& record_id,
                               const CustomTask& task) {
  // Wall-clock time, not a steady clock: the checker journals this deadline as a count since the
  // epoch and compares it again after a restart.
  auto deadline = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                  d_.cfg->application.task_expiration_time;
  d_.start_checker(KelvoCheck{deadline, result_key, store_dir, record_id, task});
}

Error KelvoClient::Start(const Context& ctx, const std::string& store_dir, const std::string& step,
                         const CustomTask& task) {
  auto meta = task.ConvertSubtitlesTaskMetadata();
  if (!meta) return meta.error();
  const CallDeadlines& dl = *d_.deadlines;
  auto file = d_.orvo->GetRecordFileDataByRecordID(dl.Peer(ctx, kVideoApiPeer), meta->record_id);
  if (!file) {
    PlainLog(PlainLevel::kError, fmt::format("failed to get record file: {}", file.error().message()));
    return file.error();
  }
  // Both keys share the request id as their directory. A summary's checker relies on that: it
  // takes the directory of result_key and reads summary.json there, so for id X it reads
  // X/summary.json and not X/asr.json.
  const std::string package_key = meta->sfp_request_id.str() + "/asr.wav";
  const std::string result_key = meta->sfp_request_id.str() + "/asr.json";

  if (step == "S2T") {
    // Used only to see whether the object is there. A failed read of whatever kind falls through
    // to a new request.
    auto existing = d_.repo->GetObject(ctx.WithDeadline(*dl.Store().deadline()), result_key, kSpeechStore);
    if (existing) {
      StartChecker(result_key, store_dir, meta->record_id, task);
      return {};
    }
  }

  // Within the task's deadline and the calls' bound; the stop abandons it
  // (the client's abort).
  auto answer = d_.api->StartRecognition(dl.Http(ctx), file->id, package_key);
  if (!answer) {
    log_->Error(fmt::format("Kelvo request error: {}", answer.error().message()));
    return answer.error();
  }
  if (answer->status == "OK") {
    StartChecker(result_key, store_dir, meta->record_id, task);
    log_->Info(fmt::format("Task with id {} was added to check status", task.id.str()));
    return {};
  }
  // The doubled braces print literal ones, so the line reads like {id status detail}. The returned
  // error is a fixed text, so the detail is found only in this log line.
  log_->Error(fmt::format("Error requesting kelvo: {{{} {} {}}}", answer->request_id, answer->status, answer->detail));
  return Error::New("error requesting kelvo");
}

std::pair<KelvoState, Error> KelvoClient::State(const std::string& step, const CustomTask& task) {
  auto meta = task.ConvertSubtitlesTaskMetadata();
  if (!meta) {
    PlainLog(PlainLevel::kError, fmt::format("failure to get metadata when taskid: {} and with err:{}", task.id.str(),
                                             meta.error().message()));
    return {{}, meta.error()};
  }
  const CallDeadlines& dl = *d_.deadlines;
  auto file = d_.orvo->GetRecordFileDataByRecordID(dl.Peer(kVideoApiPeer), meta->record_id);
  if (!file) {
    PlainLog(PlainLevel::kError, fmt::format("Failed to GetRecordFileDataByRecordID:{}", file.error().message()));
    return {{}, file.error()};
  }
  // A failed query marks the task failed; the checker decides on the status.
  auto mark_failed = [&](const Error& cause, const char* what) {
    Error upd = d_.tasks->UpdateTaskStatusToError(dl.Peer(kTaskServicePeer), task.id, cause.message());
    if (upd)
      PlainLog(PlainLevel::kError, fmt::format("failure to {} get Subtitle task status error, when taskid: {} and "
                                               "with err:{}",
                                               what, task.id.str(), upd.message()));
    return upd;
  };
  auto answer = d_.api->CheckTask(dl.Http(), file->id, step);
  if (!answer) {
    PlainLog(PlainLevel::kError, fmt::format("Kelvo request error: {}", answer.error().message()));
    // The error returned is that of the status update, not of the query. An empty state without an
    // error therefore means that the query failed and the task was marked.
    return {{}, mark_failed(answer.error(), answer.error().Is(kKelvoUndecodable) ? "decode response" : "do request")};
  }
  return {{answer->request_id, answer->status, answer->detail}, {}};
}

}  // namespace castrel
