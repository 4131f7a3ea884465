/*
 * Starts text recognition at kelvo over HTTP and asks how a step is getting on. Start posts the
 * request and, once it is accepted, hands a checker the key under which the result is expected;
 * State queries the status of one step. Both first resolve the task's metadata to a record file,
 * because kelvo is addressed by that file's ID. They share one CallDeadlines object, which bounds
 * the peer calls and aborts the HTTP ones.
 */
#include "speech/kelvo.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"

namespace castrel {
namespace {

using nlohmann::ordered_json;

constexpr const char* kSpeechStore = "speech-to-text";

const std::vector<std::string> kJsonHeaders = {"Content-Type: application/json", "accept: application/json"};

}  // namespace

// Returns one string per name, in the order of `names`, so callers index the result by position. A
// missing or null field becomes an empty string: {"status":"OK"} read for request_id, status and
// detail gives "", "OK", "". A field of another type fails the whole answer.
Result<std::vector<std::string>> DecodeKelvoAnswer(const std::string& body, const std::vector<const char*>& names) {
  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) return Failf("invalid character in kelvo answer {:?}", body.substr(0, 64));
  std::vector<std::string> out;
  for (const char* n : names) {
    auto it = doc->find(n);
    if (it == doc->end() || it->is_null()) {
      out.emplace_back();
    } else if (it->is_string()) {
      out.push_back(it->get<std::string>());
    } else {
      return Failf("json: cannot unmarshal {} into field {} of type string", it->type_name(), n);
    }
  }
  return out;
}

// log_ is made from d_ because deps is already moved from; this needs d_ to be declared before
// log_.
KelvoClient::KelvoClient(KelvoDeps deps) : d_(std::move(deps)), log_(d_.logger->Named("processKelvo - ")) {
  // Start and State dereference deadlines without a test, so it is filled in here when the caller
  // gave none.
  if (!d_.deadlines) d_.deadlines = std::make_shared<CallDeadlines>(*d_.cfg);
}

void KelvoClient::StartChecker(const std::string& result_key, const std::string& store_dir, const Uuid& record_id,
                               const CustomTask& task) {
  // A system-clock deadline still means the same moment after a restart, when journaled checkers
  // are resumed. With an expiration of two hours, a check started at 10:00 ends at 12:00.
  auto deadline = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                  d_.cfg->application.task_expiration_time;
  d_.start_checker(KelvoCheck{deadline, result_key, store_dir, record_id, task});
}

Error KelvoClient::Start(const std::string& store_dir, const std::string& step, const CustomTask& task) {
  auto meta = task.ConvertSubtitlesTaskMetadata();
  if (!meta) return meta.error();
  const CallDeadlines& dl = *d_.deadlines;
  auto file = d_.orvo->GetRecordFileDataByRecordID(dl.Peer(kVideoApiPeer), meta->record_id);
  if (!file) {
    PlainLog(PlainLevel::kError, fmt::format("failed to get record file: {}", file.error().message()));
    return file.error();
  }
  // These keys must match the names the preparation task publishes under: it uploads "<request
  // id>/asr.wav" and passes that ID on as sfp_request_id.
  const std::string package_key = meta->sfp_request_id.str() + "/asr.wav";
  const std::string result_key = meta->sfp_request_id.str() + "/asr.json";

  if (step == "S2T") {
    // A result already in the store makes a new request needless, and the checker can pick it up
    // at once. A failed lookup counts as no result and falls through to the request.
    auto existing = d_.repo->GetObject(dl.Store(), result_key, kSpeechStore);
    if (existing) {
      StartChecker(result_key, store_dir, meta->record_id, task);
      return {};
    }
  }

  ordered_json request = {{"record_id", file->ID.str()}, {"uri", package_key}, {"steps", "ALL"}};
  std::string body;
  try {
    // dump throws when a string is not valid UTF-8; the exception is turned into an Error here.
    body = request.dump();
  } catch (const nlohmann::json::exception& e) {
    log_->Error(fmt::format("Kelvo marshal body err: {}", e.what()));
    return Error::New(e.what());
  }
  OutgoingRequest post{.method = "POST",
                       .url = d_.cfg->application.kelvo_address + "/ai/start_text_recognising_task",
                       .headers = kJsonHeaders,
                       .body = body,
                       .abort = [&dl] { return dl.StopPassed(); }};
  auto answer = DoHttp(post, d_.limits);
  if (!answer) {
    log_->Error(fmt::format("Kelvo request error: {}", answer.error().message()));
    return answer.error();
  }
  // The HTTP status is not looked at: the answer's own "status" decides.
  auto fields = DecodeKelvoAnswer(answer->body, {"request_id", "status", "detail"});
  if (!fields) {
    log_->Error(fmt::format("Kelvo request error: {}", fields.error().message()));
    return fields.error();
  }
  // Index 1 is "status", as listed in the call above.
  if ((*fields)[1] == "OK") {
    StartChecker(result_key, store_dir, meta->record_id, task);
    log_->Info(fmt::format("Task with id {} was added to check status", task.ID.str()));
    return {};
  }
  // The doubled braces print literally, giving a text such as {id status detail}.
  log_->Error(fmt::format("Error requesting kelvo: {{{} {} {}}}", (*fields)[0], (*fields)[1], (*fields)[2]));
  return Error::New("error requesting kelvo");
}

// Metadata and record file errors are returned as they are. When the query itself fails, the task
// is marked failed and the returned Error is that of the status update, so a successful update
// yields an empty state with no error.
std::pair<KelvoState, Error> KelvoClient::State(const std::string& step, const CustomTask& task) {
  auto meta = task.ConvertSubtitlesTaskMetadata();
  if (!meta) {
    PlainLog(PlainLevel::kError, fmt::format("failure to get metadata when taskid: {} and with err:{}", task.ID.str(),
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
    Error upd = d_.tasks->UpdateTaskStatusToError(dl.Peer(kTaskServicePeer), task.ID, cause.message());
    if (upd)
      PlainLog(PlainLevel::kError, fmt::format("failure to {} get Subtitle task status error, when taskid: {} and "
                                               "with err:{}",
                                               what, task.ID.str(), upd.message()));
    return upd;
  };
  const std::string url =
      d_.cfg->application.kelvo_address + fmt::format("/ai/check_task/{}/{}", file->ID.str(), step);
  auto answer =
      DoHttp({.method = "GET", .url = url, .headers = kJsonHeaders, .abort = [&dl] { return dl.StopPassed(); }},
             d_.limits);
  if (!answer) {
    PlainLog(PlainLevel::kError, fmt::format("Kelvo request error: {}", answer.error().message()));
    return {{}, mark_failed(answer.error(), "do request")};
  }
  auto fields = DecodeKelvoAnswer(answer->body, {"request_id", "status", "error"});
  if (!fields) {
    PlainLog(PlainLevel::kError, fmt::format("Kelvo request error: {}", fields.error().message()));
    return {{}, mark_failed(fields.error(), "decode response")};
  }
  return {{(*fields)[0], (*fields)[1], (*fields)[2]}, {}};
}

}  // namespace castrel
