// The video API client: one unary call per operation, no retries.
#include "peers/api_video.grpc.pb.h"
#include "peers/clients.h"
#include "peers/peer_client.h"

namespace castrel {
namespace {

namespace pb = api_video;

// Records per UpdateRecordsOrganization call.
constexpr long long kOrganizationBatch = 100;

// Private inheritance hides the calling helpers from users of OrvoAPI. GetRecord,
// GetRecordFileDataByRecordID and UpdateRecordsOrganization need their reply, so they use
// stubs_.Call and Check directly; the other operations report only success or failure and go
// through Empty.
class OrvoAPIClient final : public OrvoAPI, LoggingPeerClient<pb::Api> {
 public:
  using LoggingPeerClient::LoggingPeerClient;

  // Identifiers are copied as the peer sent them, without ParseId, so once the call succeeds a
  // malformed or empty one does not fail here. Callers that need a Uuid must parse it themselves.
  Result<Record> GetRecord(const Context& ctx, const Uuid& record_id) override {
    pb::GetRecordRequest req;
    req.set_record_id(record_id.str());
    pb::GetRecordResponse r;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.GetRecord(cc, req, &r); });
    if (auto err = Check(s, "grpc GetRecord - ")) return Fail(err);
    Record rec;
    rec.id = r.record_id();
    rec.s3_dir_path = r.s3_dir_path();
    rec.user_id = r.user_id();
    rec.source_enc_key = r.source_enc_key();
    rec.source_enc_iv = r.source_enc_iv();
    rec.hls_enc_key = r.hls_enc_key();
    // Reading a timestamp the peer left unset is no error in protobuf: the getter gives a default
    // message with zero seconds, and FromTimestamp turns that into the field's value. A record
    // that was not deleted therefore passes through the same conversion as one that was.
    rec.record_start_at = FromTimestamp(r.record_start_at());
    rec.record_end_at = FromTimestamp(r.record_end_at());
    rec.expiration_time = FromTimestamp(r.expiration_time());
    rec.deleted_at = FromTimestamp(r.deleted_at());
    rec.s3_id = r.s3_id();
    rec.is_on_cloud = r.is_on_cloud();
    rec.tenant_organization_id = r.tenant_organization_id();
    rec.event_id = r.event_id();
    return rec;
  }

  // Both identifiers must parse, unlike in GetRecord, because the result holds them as Uuid
  // values. The file data is handed over as text without being parsed.
  Result<RecordFile> GetRecordFileDataByRecordID(const Context& ctx, const Uuid& record_id) override {
    static constexpr std::string_view kLog = "get record file data by record id";
    pb::GetRecordFileByRecordIDRequest req;
    req.set_recordid(record_id.str());
    pb::GetRecordFileByRecordIDResponse r;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.GetRecordFileByRecordID(cc, req, &r); });
    if (auto err = Check(s, kLog)) return Fail(err);
    auto id = ParseId("id", r.id());
    // A bad id is carried over into rid, so the single test below covers both parses: a malformed
    // id gives its own error and record_id is not looked at. The explicit Result<Uuid> gives the
    // two branches of the conditional one type.
    auto rid = id ? ParseId("record_id", r.record_id()) : Result<Uuid>(Fail(id.error()));
    if (!rid) {
      // Check has seen only the call status, which was fine at this point, so the parse failure is
      // logged separately.
      LogError(kLog, rid.error());
      return Fail(rid.error());
    }
    // Reading *id needs no test of its own, since rid holds a value only when id does.
    return RecordFile{*id, *rid, r.filedata()};
  }

  // Keyed by the record file's own ID, the id that GetRecordFileDataByRecordID returns, not by the
  // record ID. Both are Uuid, so the compiler does not catch a mix-up.
  Error UpdateRecordFileData(const Context& ctx, const Uuid& record_file_id, const std::string& document) override {
    pb::UpdateRecordFileDataRequest req;
    req.set_record_file_id(record_file_id.str());
    req.set_filedata(document);
    return Empty(ctx, "update record file data",
                 [&](auto& stub, auto* cc, auto* resp) { return stub.UpdateRecordFileData(cc, req, resp); });
  }

  Error UpdateRecordMeta(const Context& ctx, const Uuid& record_id, const Uuid& preview_id,
                         std::chrono::nanoseconds duration, const std::string& sprites_dir) override {
    pb::UpdateRecordMetaRequest req;
    // The nested message belongs to req, so filling it through this pointer is enough and nothing
    // has to be freed.
    auto* meta = req.mutable_meta();
    meta->set_record_id(record_id.str());
    // Whole seconds, the fraction dropped (59.999 s is 59).
    meta->set_duration(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    meta->set_preview_id(preview_id.str());
    meta->set_sprites_s3_dir(sprites_dir);
    return Empty(ctx, "update record meta",
                 [&](auto& stub, auto* cc, auto* resp) { return stub.UpdateRecordMeta(cc, req, resp); });
  }

  Error UpdateS3DirPath(const Context& ctx, const Uuid& record_id, const std::string& dir) override {
    pb::UpdateRecordS3DirPathRequest req;
    req.set_record_id(record_id.str());
    req.set_path(dir);
    return Empty(ctx, "update s3 dir path",
                 [&](auto& stub, auto* cc, auto* resp) { return stub.UpdateRecordS3DirPath(cc, req, resp); });
  }

  Error UpdateSize(const Context& ctx, const Uuid& record_id, long long size) override {
    pb::UpdateRecordSizeRequest req;
    req.set_record_id(record_id.str());
    req.set_size(size);
    return Empty(ctx, "update size",
                 [&](auto& stub, auto* cc, auto* resp) { return stub.UpdateRecordSize(cc, req, resp); });
  }

  Error SetRecordHlsCryptoColumns(const Context& ctx, const Uuid& record_id, const std::string& key) override {
    pb::SetRecordHlsCryptoColumnsRequest req;
    req.set_record_id(record_id.str());
    req.set_hls_enc_key(key);
    return Empty(ctx, "grpc SetRecordHlsCryptoColumns - ",
                 [&](auto& stub, auto* cc, auto* resp) { return stub.SetRecordHlsCryptoColumns(cc, req, resp); });
  }

  // Key and IV travel in one request, so a caller cannot update one and forget the other. Both are
  // plain strings sent unchecked: neither their order nor their encoding is verified here.
  Error SetRecordSourceCryptoColumns(const Context& ctx, const Uuid& record_id, const std::string& key_hex,
                                     const std::string& iv_hex) override {
    pb::SetRecordSourceCryptoColumnsRequest req;
    req.set_record_id(record_id.str());
    req.set_source_enc_key(key_hex);
    req.set_source_enc_iv(iv_hex);
    return Empty(ctx, "grpc SetRecordSourceCryptoColumns - ",
                 [&](auto& stub, auto* cc, auto* resp) { return stub.SetRecordSourceCryptoColumns(cc, req, resp); });
  }

  // The caller chooses the preview ID, which lets it pass the same one to UpdateRecordMeta to tie
  // the record to this preview. The JSON is sent as text and not validated.
  Error CreatePreview(const Context& ctx, const Uuid& preview_id, const Uuid& record_id, const std::string& source,
                      const std::string& preview_json) override {
    pb::CreatePreviewRequest req;
    auto* p = req.mutable_preview();
    p->set_preview_id(preview_id.str());
    p->set_record_id(record_id.str());
    p->set_source(source);
    p->set_preview_data(preview_json);
    return Empty(ctx, "create preview",
                 [&](auto& stub, auto* cc, auto* resp) { return stub.CreatePreview(cc, req, resp); });
  }

  // Six of the arguments are strings of the same type, so swapping two of them, say user_id and
  // emotion_id, compiles and sends wrong data.
  Error SendEmotion(const Context& ctx, const std::string& id, Time at, const std::string& record_id,
                    const std::string& user_id, const std::string& emotion_id, const std::string& event_id,
                    const std::string& organization_id) override {
    pb::SendEmotionRequest req;
    req.set_id(id);
    *req.mutable_created_at() = ToTimestamp(at);
    req.set_record_id(record_id);
    req.set_user_id(user_id);
    req.set_emotion_id(emotion_id);
    req.set_event_id(event_id);
    req.set_organization_id(organization_id);
    return Empty(ctx, "send emotion",
                 [&](auto& stub, auto* cc, auto* resp) { return stub.SendEmotion(cc, req, resp); });
  }

  // Runs one batch and does not loop; the peer chooses the records. With 250 waiting and full
  // batches, successive calls would return 100, 100 and 50, so a caller wanting all of them has to
  // call again.
  Result<long long> UpdateRecordsOrganization(const Context& ctx) override {
    pb::UpdateRecordsOrganizationRequest req;
    req.set_limit(kOrganizationBatch);
    pb::UpdateRecordsOrganizationResponse resp;
    auto s = stubs_.Call(ctx, [&](auto& stub, auto* cc) { return stub.UpdateRecordsOrganization(cc, req, &resp); });
    if (auto err = Check(s, "update records organization")) return Fail(err);
    return static_cast<long long>(resp.updated_count());
  }

  Error UpdateSubtitlesS3Path(const Context& ctx, const Uuid& record_id, const std::string& key) override {
    pb::UpdateSubtitlesS3PathRequest req;
    req.set_record_id(record_id.str());
    req.set_path(key);
    return Empty(ctx, "update subtitle s3 path",
                 [&](auto& stub, auto* cc, auto* resp) { return stub.UpdateSubtitlesS3Path(cc, req, resp); });
  }

  // Takes the same arguments as UpdateSubtitlesS3Path but fills a different request, so calling
  // the wrong one of the two compiles without complaint.
  Error UpdateSubtitlesSummarizationS3Path(const Context& ctx, const Uuid& record_id,
                                           const std::string& key) override {
    pb::UpdateSubtitlesSummarizationS3PathRequest req;
    req.set_record_id(record_id.str());
    req.set_path(key);
    return Empty(ctx, "update subtitle summarization s3 path", [&](auto& stub, auto* cc, auto* resp) {
      return stub.UpdateSubtitlesSummarizationS3Path(cc, req, resp);
    });
  }

};

}  // namespace

// Fails only when the channel cannot be made, and then returns that error unchanged; otherwise the
// new client takes over both channel and logger.
Result<std::shared_ptr<OrvoAPI>> NewOrvoAPIClient(const GRPCClient& cfg, std::shared_ptr<const Logger> logger) {
  auto channel = NewGrpcChannel(cfg);
  if (!channel) return Fail(channel.error());
  return std::make_shared<OrvoAPIClient>(std::move(*channel), std::move(logger));
}

}  // namespace castrel
