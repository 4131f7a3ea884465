// The seven peer services over the devstack's state. Unknown identifiers are
// answered as the platform's services answer them: Unknown "record not found".
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include "base/time_text.h"
#include "base/uuid.h"
#include "devstack/devstack.h"
#include "devstack/services.h"
#include "peers/api_clients.grpc.pb.h"
#include "peers/api_video.grpc.pb.h"
#include "peers/brecords.grpc.pb.h"
#include "peers/cfgs.grpc.pb.h"
#include "peers/dlp_adapter.grpc.pb.h"
#include "peers/kms.grpc.pb.h"
#include "peers/task_service.grpc.pb.h"

namespace castrel::devstack {
namespace {

namespace gp = google::protobuf;
using grpc::ServerContext;
using grpc::Status;
using Empty = gp::Empty;

Status NotFound() { return Status(grpc::StatusCode::UNKNOWN, "record not found"); }

// Stored times are RFC 3339 text, the form SetTime() parses, so a stamp made here can go out again
// as a protobuf Timestamp.
std::string Now() {
  return Rfc3339NanoText(std::chrono::system_clock::now());
}

// Seeded JSON into a reply message; fields the message lacks are ignored.
Status FromJson(const json& j, gp::Message* m) {
  gp::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  // The replace handler turns invalid UTF-8 in the state into replacement characters, where the
  // default one would throw out of the call.
  auto st = gp::util::JsonStringToMessage(j.dump(-1, ' ', false, json::error_handler_t::replace), m, opts);
  if (st.ok()) return Status::OK;
  return Status(grpc::StatusCode::INTERNAL,
                fmt::format("devstack: seeded data does not fit {}: {}", m->GetTypeName(), st.ToString()));
}

// A missing key, a null and a value of another type all read as an empty string. Callers need no
// checks of their own, but they cannot tell these cases from a stored empty string.
std::string Str(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void SetTime(const json& item, const char* key, gp::Timestamp* ts) {
  // An absent time leaves the timestamp as it was.
  std::string text = Str(item, key);
  if (!text.empty()) gp::util::TimeUtil::FromString(text, ts);
}

// The item's verbatim "reply" when seeded with one, else the built reply.
Status Reply(const json& item, const json& built, gp::Message* m) {
  // Without a "reply", the built JSON is matched to the message by field name, so a misspelt key
  // in the seed is dropped silently, whereas a value of the wrong type gives the INTERNAL error.
  return FromJson(item.contains("reply") ? item["reply"] : built, m);
}

void SetStatus(json& task, const std::string& status, const std::string& error) {
  // Taken once, so that updated_at and the new history entry carry the same time.
  std::string now = Now();
  task["status"] = status;
  // Replaces the previous error, so an empty one clears it; the earlier text stays in the history.
  task["error"] = error;
  task["updated_at"] = now;
  // A seeded task may lack a history: indexing creates a null, and push_back turns that into an
  // array.
  task["status_history"].push_back({{"status", status}, {"error", error}, {"at", now}});
}

template <class Msg>
void FillTask(const json& t, Msg* r) {
  // A template because the fetch and the lookup answer with different message types that share
  // these setters. A field missing from the task goes out as an empty string.
  r->set_id(Str(t, "id"));
  r->set_status(Str(t, "status"));
  r->set_task_type(Str(t, "task_type"));
  r->set_metadata(Str(t, "metadata"));
  r->set_initiator_user_id(Str(t, "initiator_user_id"));
  r->set_error(Str(t, "error"));
  r->set_record_id(Str(t, "record_id"));
  // The mutable_ accessor marks the field as present before SetTime() looks at the text, so a task
  // without a time carries a zero timestamp, not an unset one.
  SetTime(t, "created_at", r->mutable_created_at());
  SetTime(t, "updated_at", r->mutable_updated_at());
  r->set_tenant_organization_id(Str(t, "tenant_organization_id"));
  r->set_is_on_cloud(t.value("is_on_cloud", false));
}

// ---- task service ----------------------------------------------------------

class TaskServiceImpl final : public orvo_video_task_service::Task::Service {
  using Self = orvo_video_task_service::Task;

 public:
  explicit TaskServiceImpl(State& s) : s_(s) {}

  // Hands out the oldest ready task of any type: the worker always asks for
  // "convert_task" and dispatches on the type it receives.
  Status FetchCustomTask(ServerContext* c, const orvo_video_task_service::FetchCustomTaskRequest* req,
                         orvo_video_task_service::FetchCustomTaskResponse* resp) override {
    return s_.Serve(c, Path("FetchCustomTask"), *req, [&] {
      // Creation appends, so the first match in the collection is the oldest. The task type in the
      // request is not looked at. With tasks A done, B ready and C ready, successive calls hand
      // out B, then C, then report not found.
      for (auto& t : s_.Collection("tasks"))
        if (Str(t, "status") == "job_ready") {
          // Marked before the reply is filled, so the worker sees "job_processing" and the new
          // updated_at, and the next fetch passes this task by.
          SetStatus(t, "job_processing", "");
          FillTask(t, resp);
          return Status::OK;
        }
      return NotFound();
    });
  }

  Status GetCustomTaskByID(ServerContext* c, const orvo_video_task_service::GetCustomTaskByIDRequest* req,
                           orvo_video_task_service::GetCustomTaskByIDResponse* resp) override {
    return s_.Serve(c, Path("GetCustomTaskByID"), *req, [&] {
      // A plain read: unlike a fetch, it leaves the status and the history alone and finds a task
      // in whatever state it is.
      json* t = s_.Find("tasks", "id", req->id());
      if (!t) return NotFound();
      FillTask(*t, resp);
      return Status::OK;
    });
  }

  Status CreateCustomTask(ServerContext* c, const orvo_video_task_service::CreateCustomTaskRequest* req,
                          Empty*) override {
    return s_.Serve(c, Path("CreateCustomTask"), *req, [&] {
      std::string now = Now();
      // The status is the caller's choice, so only a task created as "job_ready" can be handed out
      // by FetchCustomTask. The id is made here and the reply is empty, so the creator does not
      // learn it from this call. The history opens with the initial status, and SetStatus()
      // appends to it from then on.
      s_.Collection("tasks").push_back({
          {"id", Uuid::NewRandom().str()}, {"status", req->status()}, {"task_type", req->task_type()},
          {"metadata", req->metadata()}, {"initiator_user_id", req->initiator_user_id()},
          {"record_id", req->record_id()}, {"tenant_organization_id", req->tenant_organization_id()},
          {"is_on_cloud", req->is_on_cloud()}, {"error", ""}, {"s3_source_path", ""}, {"created_at", now},
          {"updated_at", now}, {"created_by", "worker"},
          {"status_history", json::array({{{"status", req->status()}, {"error", ""}, {"at", now}}})}});
      return Status::OK;
    });
  }

  Status UpdateTaskStatusProcessing(ServerContext* c,
                                    const orvo_video_task_service::UpdateTaskStatusProcessingRequest* req,
                                    Empty*) override {
    // The status methods differ only in the collection, the fixed status and the error they pass
    // to Update(). Those without an error pass an empty one, which wipes what an earlier failure
    // left on the task.
    return Update(c, "UpdateTaskStatusProcessing", *req, "tasks", req->task_id(), "job_processing", "");
  }
  Status UpdateTaskStatusSuccess(ServerContext* c, const orvo_video_task_service::UpdateTaskStatusSuccessRequest* req,
                                 Empty*) override {
    return Update(c, "UpdateTaskStatusSuccess", *req, "tasks", req->task_id(), "job_success", "");
  }
  Status UpdateTaskStatusError(ServerContext* c, const orvo_video_task_service::UpdateTaskStatusErrorRequest* req,
                               Empty*) override {
    return Update(c, "UpdateTaskStatusError", *req, "tasks", req->task_id(), "job_error", req->error());
  }
  Status UpdateSubtitleTaskStatusSuccess(ServerContext* c,
                                         const orvo_video_task_service::UpdateSubtitleTaskStatusSuccessRequest* req,
                                         Empty*) override {
    // Subtitle tasks live in a collection of their own, so an id from "tasks" is not found here.
    return Update(c, "UpdateSubtitleTaskStatusSuccess", *req, "subtitle_tasks", req->task_id(), "job_success", "");
  }
  Status UpdateSubtitleTaskStatusError(ServerContext* c,
                                       const orvo_video_task_service::UpdateSubtitleTaskStatusErrorRequest* req,
                                       Empty*) override {
    return Update(c, "UpdateSubtitleTaskStatusError", *req, "subtitle_tasks", req->task_id(), "job_error",
                  req->error());
  }

  Status UpdateS3SourcePath(ServerContext* c, const orvo_video_task_service::UpdateS3SourcePathRequest* req,
                            Empty*) override {
    return s_.Serve(c, Path("UpdateS3SourcePath"), *req, [&] {
      // Changes the path alone; updated_at and the status history stay as they were, since this is
      // no change of status.
      json* t = s_.Find("tasks", "id", req->task_id());
      if (!t) return NotFound();
      (*t)["s3_source_path"] = req->s3_source_path();
      return Status::OK;
    });
  }

  Status FetchTask(ServerContext* c, const Empty* req, orvo_video_task_service::FetchTaskResponse* resp) override {
    return s_.Serve(c, Path("FetchTask"), *req, [&] {
      // These tasks are separate from the custom ones. A missing status counts as ready, so a seed
      // can leave it out; once handed out, the task has a status and is not matched again.
      for (auto& t : s_.Collection("convert_tasks"))
        if (Str(t, "status").empty() || Str(t, "status") == "job_ready") {
          t["status"] = "job_processing";
          // The task serves as its own reply and is serialised after the change, so a built reply
          // carries the new status. A seeded "reply" is sent as it stands and does not reflect it.
          return Reply(t, t, resp);
        }
      return NotFound();
    });
  }

  Status CreateSubtitleTask(ServerContext* c, const orvo_video_task_service::CreateSubtitleTaskRequest* req,
                            Empty*) override {
    return s_.Serve(c, Path("CreateSubtitleTask"), *req, [&] {
      std::string now = Now();
      // Starts as "job_ready" whatever the request says, unlike a custom task, whose creator names
      // the status.
      s_.Collection("subtitle_tasks").push_back({
          {"id", Uuid::NewRandom().str()}, {"user_id", req->user_id()}, {"record_id", req->record_id()},
          {"tenant_organization_id", req->tenant_organization_id()}, {"s3_source_path", req->s3_source_path()},
          {"source", req->source()}, {"is_on_cloud", req->is_on_cloud()}, {"status", "job_ready"},
          {"error", ""}, {"created_at", now}, {"updated_at", now},
          {"status_history", json::array({{{"status", "job_ready"}, {"error", ""}, {"at", now}}})}});
      return Status::OK;
    });
  }

  Status UpdateConvertTaskQualityStatus(ServerContext* c,
                                        const orvo_video_task_service::UpdateConvertTaskQualityStatusRequest* req,
                                        Empty*) override {
    return s_.Serve(c, Path("UpdateConvertTaskQualityStatus"), *req, [&] {
      // Looked up by the id of the quality itself, not of its convert task. The time stored is the
      // one in the request, turned into text, and not the devstack's clock.
      json* q = s_.Find("qualities", "id", req->convert_task_quality_id());
      if (!q) return NotFound();
      (*q)["status"] = req->status();
      (*q)["updated_at"] = gp::util::TimeUtil::ToString(req->updated_at());
      return Status::OK;
    });
  }

  Status GetConvertTaskQualities(ServerContext* c, const orvo_video_task_service::GetConvertTaskQualitiesRequest* req,
                                 orvo_video_task_service::GetConvertTaskQualitiesResponse* resp) override {
    return s_.Serve(c, Path("GetConvertTaskQualities"), *req, [&] {
      // A task without qualities gets an empty list and OK, not an error. The list is wrapped
      // under the reply's field name so that FromJson() can map it; keys the message lacks, such
      // as a link back to the task, may stay in the items.
      json list = json::array();
      for (const auto& q : s_.Collection("qualities"))
        if (Str(q, "convert_task_id") == req->task_id()) list.push_back(q);
      return FromJson({{"convert_task_quality", list}}, resp);
    });
  }

 private:
  // gRPC's full method name, "/package.Service/Method": "FetchTask" becomes
  // "/orvo_video_task_service.Task/FetchTask".
  static std::string Path(const char* m) { return fmt::format("/orvo_video_task_service.Task/{}", m); }

  Status Update(ServerContext* c, const char* method, const gp::Message& req, const char* collection,
                const std::string& id, const char* status, const std::string& error) {
    // The lambda captures by reference, including strings that are temporaries of the calling
    // method's return statement. They live until Update() returns, so the lambda must have run by
    // then and must not be kept.
    return s_.Serve(c, Path(method), req, [&] {
      json* t = s_.Find(collection, "id", id);
      if (!t) return NotFound();
      // Transitions are not checked: a task may go from any status to any other, and repeating a
      // status adds another history entry.
      SetStatus(*t, status, error);
      return Status::OK;
    });
  }

  State& s_;
};

// ---- video API -------------------------------------------------------------

class VideoApiImpl final : public api_video::Api::Service {
 public:
  explicit VideoApiImpl(State& s) : s_(s) {}

  Status GetRecordFileByRecordID(ServerContext* c, const api_video::GetRecordFileByRecordIDRequest* req,
                                 api_video::GetRecordFileByRecordIDResponse* resp) override {
    return s_.Serve(c, Path("GetRecordFileByRecordID"), *req, [&] {
      // Found by record id here, while UpdateRecordFileData looks up by the file's own id; the id
      // in this reply is what links the two calls.
      json* f = s_.Find("record_files", "record_id", req->recordid());
      if (!f) return NotFound();
      resp->set_id(Str(*f, "id"));
      resp->set_record_id(Str(*f, "record_id"));
      resp->set_filedata(Str(*f, "file_data"));
      return Status::OK;
    });
  }

  Status GetRecord(ServerContext* c, const api_video::GetRecordRequest* req,
                   api_video::GetRecordResponse* resp) override {
    return s_.Serve(c, Path("GetRecord"), *req, [&] {
      json* r = s_.Find("records", "record_id", req->record_id());
      // The stored record is itself the reply, its keys at the top level, whereas the client API
      // wraps its items in a named field.
      return r ? Reply(*r, *r, resp) : NotFound();
    });
  }

  Status SetRecordSourceCryptoColumns(ServerContext* c, const api_video::SetRecordSourceCryptoColumnsRequest* req,
                                      Empty*) override {
    // The key and the vector are written in one call, so the stored pair comes from the same
    // request.
    return Set(c, "SetRecordSourceCryptoColumns", *req, req->record_id(),
               {{"source_enc_key", req->source_enc_key()}, {"source_enc_iv", req->source_enc_iv()}});
  }
  Status SetRecordHlsCryptoColumns(ServerContext* c, const api_video::SetRecordHlsCryptoColumnsRequest* req,
                                   Empty*) override {
    return Set(c, "SetRecordHlsCryptoColumns", *req, req->record_id(), {{"hls_enc_key", req->hls_enc_key()}});
  }
  Status UpdateRecordSize(ServerContext* c, const api_video::UpdateRecordSizeRequest* req, Empty*) override {
    return Set(c, "UpdateRecordSize", *req, req->record_id(), {{"size", req->size()}});
  }
  Status UpdateRecordS3DirPath(ServerContext* c, const api_video::UpdateRecordS3DirPathRequest* req,
                               Empty*) override {
    return Set(c, "UpdateRecordS3DirPath", *req, req->record_id(), {{"s3_dir_path", req->path()}});
  }
  Status UpdateRecordMeta(ServerContext* c, const api_video::UpdateRecordMetaRequest* req, Empty*) override {
    // The record id sits inside the nested meta message here, not on the request as in the
    // neighbouring methods.
    const auto& m = req->meta();
    // The three fields are written together: one that the caller left unset arrives as its default
    // value and replaces what was stored.
    return Set(c, "UpdateRecordMeta", *req, m.record_id(),
               {{"duration", m.duration()}, {"preview_id", m.preview_id()}, {"sprites_s3_dir", m.sprites_s3_dir()}});
  }
  Status UpdateSubtitlesS3Path(ServerContext* c, const api_video::UpdateSubtitlesS3PathRequest* req,
                               Empty*) override {
    return Set(c, "UpdateSubtitlesS3Path", *req, req->record_id(), {{"subtitles_s3_path", req->path()}});
  }
  Status UpdateSubtitlesSummarizationS3Path(ServerContext* c,
                                            const api_video::UpdateSubtitlesSummarizationS3PathRequest* req,
                                            Empty*) override {
    // Kept under a key of its own, so the summary's path and the subtitles' path do not overwrite
    // each other.
    return Set(c, "UpdateSubtitlesSummarizationS3Path", *req, req->record_id(),
               {{"subtitles_summarization_s3_path", req->path()}});
  }

  Status SendEmotion(ServerContext* c, const api_video::SendEmotionRequest* req, Empty*) override {
    return s_.Serve(c, Path("SendEmotion"), *req, [&] {
      // Appended without looking up the record or the id, so a repeated request leaves a second
      // item. This lets a test count how often the worker sent it.
      s_.Collection("emotions").push_back(
          {{"id", req->id()}, {"created_at", gp::util::TimeUtil::ToString(req->created_at())},
           {"record_id", req->record_id()}, {"user_id", req->user_id()}, {"emotion_id", req->emotion_id()},
           {"event_id", req->event_id()}, {"organization_id", req->organization_id()}});
      return Status::OK;
    });
  }

  Status CreatePreview(ServerContext* c, const api_video::CreatePreviewRequest* req, Empty*) override {
    return s_.Serve(c, Path("CreatePreview"), *req, [&] {
      const auto& p = req->preview();
      // Only adds to the previews; the record's own preview_id is set separately, through
      // UpdateRecordMeta.
      s_.Collection("previews").push_back({{"preview_id", p.preview_id()}, {"record_id", p.record_id()},
                                           {"source", p.source()}, {"preview_data", p.preview_data()}});
      return Status::OK;
    });
  }

  // Merges the partial document into the stored one key by key: top-level
  // keys it carries replace the stored ones, the others stay.
  Status UpdateRecordFileData(ServerContext* c, const api_video::UpdateRecordFileDataRequest* req,
                              Empty*) override {
    return s_.Serve(c, Path("UpdateRecordFileData"), *req, [&] {
      json* f = s_.Find("record_files", "id", req->record_file_id());
      if (!f) return NotFound();
      // Parsed and checked before the stored document is touched, so a bad request changes
      // nothing.
      json update = json::parse(req->filedata(), nullptr, false);
      if (!update.is_object()) return Status(grpc::StatusCode::INVALID_ARGUMENT, "filedata is not a JSON object");
      json stored = json::parse(Str(*f, "file_data"), nullptr, false);
      // A missing or unreadable document counts as an empty object, so the first update can create
      // it.
      if (!stored.is_object()) stored = json::object();
      // The merge is one level deep: {"a":{"x":1},"b":2} updated with {"a":{"y":3}} becomes
      // {"a":{"y":3},"b":2}. A null is stored as a null and does not remove the key.
      for (const auto& [k, v] : update.items()) stored[k] = v;
      (*f)["file_data"] = stored.dump();
      return Status::OK;
    });
  }

  // Gives records without an organisation the devstack's one, `limit` at a time.
  Status UpdateRecordsOrganization(ServerContext* c, const api_video::UpdateRecordsOrganizationRequest* req,
                                   api_video::UpdateRecordsOrganizationResponse* resp) override {
    return s_.Serve(c, Path("UpdateRecordsOrganization"), *req, [&] {
      long long n = 0;
      for (auto& r : s_.Collection("records")) {
        // Tested before each change, so a limit of 0 updates nothing. Records that already have an
        // organisation are skipped and do not use up the limit. With five records lacking one and
        // a limit of 2, the first three calls report 2, 2 and 1.
        if (n >= req->limit()) break;
        if (!Str(r, "tenant_organization_id").empty()) continue;
        r["tenant_organization_id"] = s_.organization();
        ++n;
      }
      // Counts only the records changed by this call, so a caller can repeat the request until it
      // reports 0.
      resp->set_updated_count(n);
      return Status::OK;
    });
  }

 private:
  static std::string Path(const char* m) { return fmt::format("/api_video.Api/{}", m); }

  Status Set(ServerContext* c, const char* method, const gp::Message& req, const std::string& record_id,
             const json& fields) {
    return s_.Serve(c, Path(method), req, [&] {
      json* r = s_.Find("records", "record_id", record_id);
      if (!r) return NotFound();
      // Only the given keys change, and new ones are added. They are written beside a seeded
      // "reply", so for a record that has one GetRecord goes on returning the seeded text without
      // these updates.
      for (const auto& [k, v] : fields.items()) (*r)[k] = v;
      return Status::OK;
    });
  }

  State& s_;
};

// ---- client API ------------------------------------------------------------

class ApiClientsImpl final : public ::proto::ApiClients::Service {
 public:
  explicit ApiClientsImpl(State& s) : s_(s) {}

  Status GetEventByID(ServerContext* c, const ::proto::GetEventByIDRequest* req,
                      ::proto::EventResponse* resp) override {
    return s_.Serve(c, Path("GetEventByID"), *req, [&] {
      json* e = s_.Find("events", "id", req->event_id());
      // The event goes under "event", the field of the response that holds it; a seeded "reply"
      // has to include that level itself.
      return e ? Reply(*e, {{"event", *e}}, resp) : NotFound();
    });
  }

  Status GetUserByID(ServerContext* c, const ::proto::GetUserByIDRequest* req, ::proto::UserResponse* resp) override {
    return s_.Serve(c, Path("GetUserByID"), *req, [&] {
      json* u = s_.Find("users", "id", req->user_id());
      if (!u) return NotFound();
      // The response carries the roles beside the user, not inside it, so they are lifted out of
      // the stored user; a user seeded without roles gets an empty list.
      json built = {{"user", *u}, {"roles", u->value("roles", json::array())}};
      // Added only when seeded, so that otherwise the reply's organisation stays unset and is not
      // sent as an empty message.
      if (u->contains("organization")) built["organization"] = (*u)["organization"];
      return Reply(*u, built, resp);
    });
  }

  Status RecordGetByID(ServerContext* c, const ::proto::RecordGetByIDRequest* req,
                       ::proto::RecordGetByIDResponse* resp) override {
    return s_.Serve(c, Path("RecordGetByID"), *req, [&] {
      // A different collection from the "records" of the video API, with "id" as its key. Changes
      // made through that service do not show up here, so a seed needs the record in both.
      json* r = s_.Find("capi_records", "id", req->record_id());
      return r ? Reply(*r, {{"record", *r}}, resp) : NotFound();
    });
  }

  Status SendRecordLinkToEmail(ServerContext* c, const ::proto::SendRecordLinkToEmailRequest* req,
                               Empty*) override {
    return s_.Serve(c, Path("SendRecordLinkToEmail"), *req, [&] {
      // Only notes the request: no mail leaves the devstack from here, and neither record id is
      // checked against the state.
      s_.Collection("emails").push_back(
          {{"source_record_id", req->source_record_id()}, {"record_id_to_send", req->record_id_to_send()}});
      return Status::OK;
    });
  }

 private:
  static std::string Path(const char* m) { return fmt::format("/proto.ApiClients/{}", m); }
  State& s_;
};

// ---- key management, conference records, policies, DLP --------------------

class KmsImpl final : public kms::KmsService::Service {
 public:
  explicit KmsImpl(State& s) : s_(s) {}
  Status GetRecordsMasterKey(ServerContext* c, const kms::GetRecordsMasterKeyRequest* req,
                             kms::GetRecordsMasterKeyResponse* resp) override {
    return s_.Serve(c, "/kms.KmsService/GetRecordsMasterKey", *req, [&] {
      // Keys are held per organisation, not per record. Both values go out as the text the seed
      // holds, without any decoding.
      json* k = s_.Find("master_keys", "organization_id", req->organizationid());
      if (!k) return NotFound();
      resp->set_key(Str(*k, "key"));
      resp->set_initvector(Str(*k, "init_vector"));
      return Status::OK;
    });
  }

 private:
  State& s_;
};

class BrecordsImpl final : public brecords::Brecords::Service {
 public:
  explicit BrecordsImpl(State& s) : s_(s) {}
  Status GetRecordParticipants(ServerContext* c, const brecords::GetRecordParticipantsRequest* req,
                               brecords::GetRecordParticipantsResponse* resp) override {
    return s_.Serve(c, "/brecords.Brecords/GetRecordParticipants", *req, [&] {
      // Unlike the other lookups, an unknown record is no error: it answers OK with no
      // participants. Ids that are not strings are skipped, where converting them would throw.
      if (json* p = s_.Find("participants", "record_id", req->recordid()))
        for (const auto& id : p->value("user_ids", json::array()))
          if (id.is_string()) resp->add_userids(id.get<std::string>());
      return Status::OK;
    });
  }

 private:
  State& s_;
};

class PoliciesImpl final : public cfgs::Policies::Service {
 public:
  explicit PoliciesImpl(State& s) : s_(s) {}
  // A policy item: {"organization_id", "code", "group_id", "value"}; the
  // last matching item wins, none gives false.
  Status GetBoolValue(ServerContext* c, const cfgs::PolicyRequest* req, gp::BoolValue* resp) override {
    return s_.Serve(c, "/cfgs.Policies/GetBoolValue", *req, [&] {
      // The loop does not stop at a match, so each later one overwrites the value: true followed
      // by false gives false. All three fields must agree; an item without "group_id" reads as an
      // empty group and so matches only a request whose group is empty, not every group.
      for (const auto& p : s_.Collection("policies"))
        if (Str(p, "organization_id") == req->object().id() && Str(p, "code") == req->code() &&
            Str(p, "group_id") == req->groupid())
          resp->set_value(p.value("value", false));
      return Status::OK;
    });
  }

 private:
  State& s_;
};

class DlpImpl final : public dlp_adapter_service::DlpAdapterService::Service {
 public:
  explicit DlpImpl(State& s) : s_(s) {}
  Status InspectText(ServerContext* c, const dlp_adapter_service::InspectTextRequest* req, Empty*) override {
    return s_.Serve(c, "/dlp_adapter_service.DlpAdapterService/InspectText", *req, [&] {
      // The protobuf map is copied pair by pair into a JSON object, so that it can be stored with
      // the rest of the item.
      json metadata = json::object();
      for (const auto& [k, v] : req->metadata()) metadata[k] = v;
      // Keeps the whole text for tests to look at, and the mode by its enum name, which reads
      // better in the state than a number. The reply is empty, so the caller gets no verdict.
      s_.Collection("inspections").push_back(
          {{"organization_id", req->organization_id()},
           {"mode", dlp_adapter_service::InspectionMode_Name(req->mode())},
           {"http_method", req->http_method()}, {"http_url", req->http_url()},
           {"metadata", metadata}, {"content", req->content()}});
      return Status::OK;
    });
  }
  Status SendFileToInspection(ServerContext* c, const dlp_adapter_service::SendFileToInspectionRequest* req,
                              dlp_adapter_service::InspectionResponse* resp) override {
    return s_.Serve(c, "/dlp_adapter_service.DlpAdapterService/SendFileToInspection", *req, [&] {
      // Stores the size of the file and not its bytes, which keeps large uploads out of the JSON
      // state.
      s_.Collection("file_inspections").push_back(
          {{"request_method", req->request_method()}, {"request_url", req->request_url()},
           {"client_ip", req->client_ip()}, {"username", req->username()}, {"filename", req->filename()},
           {"size", req->data().size()}});
      // The verdict is fixed: whatever the file holds, the answer is 200 and "ok".
      resp->set_status_code(200);
      resp->set_inspection_message("ok");
      return Status::OK;
    });
  }

 private:
  State& s_;
};

}  // namespace

// Each service keeps a reference to `state`, which must therefore outlive them all. The caller
// owns the services and has to keep the vector as long as the server they are registered with,
// because gRPC's RegisterService does not take ownership. A new peer service has to be added here
// to be served.
std::vector<std::unique_ptr<grpc::Service>> NewServices(State& state) {
  std::vector<std::unique_ptr<grpc::Service>> out;
  out.push_back(std::make_unique<TaskServiceImpl>(state));
  out.push_back(std::make_unique<VideoApiImpl>(state));
  out.push_back(std::make_unique<ApiClientsImpl>(state));
  out.push_back(std::make_unique<KmsImpl>(state));
  out.push_back(std::make_unique<BrecordsImpl>(state));
  out.push_back(std::make_unique<PoliciesImpl>(state));
  out.push_back(std::make_unique<DlpImpl>(state));
  return out;
}

}  // namespace castrel::devstack
