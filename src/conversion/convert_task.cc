// The convert task: stored source → published HLS package, keeping the
// record's file-data document in the video API current at every stage.
#include <openssl/rand.h>

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "conversion/ffmpeg.h"
#include "conversion/hls.h"
#include "conversion/later_steps.h"
#include "conversion/paths.h"
#include "runtime/service.h"

namespace castrel {
namespace {

// Removes the task's local working directories on every way out.
class LocalCleanup {
 public:
  explicit LocalCleanup(const paths& p) : p_(p) {}
  ~LocalCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(p_.generationLocalDirPath, ec);
    std::filesystem::remove_all(DirPath(p_.recordLocalPath), ec);
  }

 private:
  const paths& p_;  // read at the end: decryption may have renamed the source
};

void SetAll(RecordFileData& d, std::string_view r360, std::string_view others) {
  d.r360 = ResolutionStatus{std::string(r360), ""};
  d.r480 = ResolutionStatus{std::string(others), ""};
  d.r720 = ResolutionStatus{std::string(others), ""};
  d.r1080 = ResolutionStatus{std::string(others), ""};
}

std::string SpritesDocument(const std::string& key) {
  nlohmann::json j = nlohmann::json::object();
  if (!key.empty()) j["sprites"] = key;
  return j.dump();
}

Result<std::string> RandomHex16() {
  std::vector<std::uint8_t> bytes(16);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return Failf("random source failed to produce an HLS key");
  return EncodeHex(bytes);
}

}  // namespace

Error castrelService::processConvertTask(const Context& parent_ctx, const CustomTask& task) {
  StartedSpan started = tracer_->Start(parent_ctx, "Process convert task");
  const Context& ctx = started.ctx;
  const Application& app = cfg_->application;
  auto log = logger_->Named("process task");
  auto fail = [&](std::string_view text, const Error& err) {
    log->Error(fmt::format(fmt::runtime(text), err.message()));
    return err;
  };

  auto meta = task.ConvertTaskMetadata();
  if (!meta) return meta.error();
  S3Data source = meta->s3_data;
  const bool audio = IsAudioSourceKey(source.path);
  if (audio) {
    auto key = later_steps::processCustomAudioTask(*this, ctx, task);
    if (!key) return key.error();
    source.path = *key;
  }

  auto made = ConvertTaskPaths(app.working_directory, source.path);
  if (!made) return fail("{}", made.error());
  paths p = std::move(*made);
  logger_->Info(fmt::format("Start to process task with id {}", task.ID.str()));
  LocalCleanup cleanup(p);

  const HlsEnv hls = HlsEnv::From(app, ports_.s3_repository.get(), logger_);
  OrvoAPI& orvo = *ports_.orvo_api;

  if (Error e = DownloadRecord(source, p.recordLocalPath)) return fail("download record with err: {}", e);

  auto record = orvo.GetRecord(ctx, meta->record_id);
  if (!record) return fail("grpc GetRecord with err: {}", record.error());
  auto record_file = orvo.GetRecordFileDataByRecordID(ctx, meta->record_id);
  if (!record_file) return fail("failed to get record file: {}", record_file.error());

  RecordFileData doc = record_file->GetFileData();
  if (doc.source_s3_id.empty()) doc.source_s3_id = doc.s3_id;
  if (doc.source_file_path.empty()) doc.source_file_path = source.path;
  if (doc.s3_id != app.records_s3_id) doc.s3_id = app.records_s3_id;
  if (doc.path.empty()) doc.path = p.s3DirPath;
  SetAll(doc, kStatusInProgress, kStatusPending);
  if (Error e = orvo.UpdateRecordFileData(ctx, meta->record_file_id, doc.Marshal()))
    return fail("failed to UpdateRecordFileData: {}", e);

  if (app.should_encrypt && record->SourceEncKey.empty()) {
    if (Error e = later_steps::createEncryptionKeys(*this, ctx, *record, meta->record_id))
      return fail("failed to create source encryption keys: {}", e);
  }

  const bool plain_source = GetDuration(ctx, p.recordLocalPath).has_value();
  if (!plain_source) {
    if (meta->source == "orvo") {
      Error e = later_steps::decryptConferenceFileWithOrgID(*this, ctx, p, task.TenantOrganizationID,
                                                            meta->source_record_id);
      if (e) e = later_steps::decryptConferenceFileWithOrgID(*this, ctx, p, Uuid(), meta->source_record_id);
      if (e) return fail("error decrypting conference file: {}", e);
    } else if (Error e = later_steps::decryptFile(*this, record->SourceEncKey, record->SourceEncIv,
                                                  p.recordLocalPath, p.recordLocalPath + ".dec")) {
      return fail("decrypt file with err: {}", e);
    }
    if (auto again = GetDuration(ctx, p.recordLocalPath); !again)
      return fail("get duration after decryption with err: {}", again.error());
  }

  if (app.should_encrypt && plain_source) {
    if (!StripEnc(source.path).ends_with(".webm")) MoovAtom(ctx, p.recordLocalPath);
    if (Error e = later_steps::encryptFile(*this, ctx, p.recordLocalPath, p.recordLocalPath + ".enc",
                                           p.s3DirPath + "/" + BasePath(p.recordLocalPath), record->SourceEncKey,
                                           record->SourceEncIv))
      return fail("error encrypt file {}", e);
    doc.is_source_encrypted = true;
    if (Error e = orvo.UpdateRecordFileData(ctx, meta->record_file_id, doc.MarshalMetadata()))
      return fail("failed to UpdateRecordFileData: {}", e);
  }

  std::string hls_key = record->HlsEncKey;
  if (app.should_encrypt) {
    if (hls_key.empty()) {
      auto fresh = RandomHex16();
      if (!fresh) return fail("error create secret key: {}", fresh.error());
      hls_key = *fresh;
    }
    auto kept = later_steps::CreateSecretKey(*this, ctx, hls_key, meta->record_id.str(), p);
    if (!kept) return fail("error create secret key: {}", kept.error());
    hls_key = *kept;
  }

  if (app.speech_to_text_enabled) {
    ConvertAudioToSpeechToTextTaskMetadata s2t{meta->record_id, meta->record_file_id, meta->source_record_id,
                                               meta->source, source};
    const std::string s2t_json = ToJson(s2t);
    auto disabled = ports_.cfgs_tool->GetOrvoVideoPolicyAutoS2tDisabled(ctx, task.TenantOrganizationID.str(), false);
    if (!disabled) log->Error(fmt::format("error getting auto_s2t_disabled: {}", disabled.error().message()));
    if (!disabled.value_or(false) && !app.auto_s2t_disabled) {
      if (Error e = ports_.task_service->CreateCustomTask(ctx, task.InitiatorUserID, meta->record_id,
                                                          task.TenantOrganizationID,
                                                          std::string(kConvertAudioToSpeechToTextTask),
                                                          std::string(kJobReady), task.IsOnCloud, s2t_json)) {
        log->Error(fmt::format("error {} {}", kConvertAudioToSpeechToTextTask, e.message()));
        return e;
      }
    }
  }

  auto duration = GetDuration(ctx, p.recordLocalPath);
  if (!duration) return fail("get duration with err: {}", duration.error());
  if (!doc.metadata) doc.metadata.emplace();
  doc.metadata->duration = std::chrono::duration_cast<std::chrono::seconds>(*duration).count();
  if (Error e = orvo.UpdateRecordFileData(ctx, meta->record_file_id, doc.MarshalMetadata()))
    return fail("failed to UpdateRecordFileData: {}", e);

  auto preview_id = later_steps::createPreviews(*this, ctx, *duration, {0.1, 0.5, 0.75}, p, meta->record_id);
  if (!preview_id) return fail("create previews with err: {}", preview_id.error());
  std::string sprites_key;
  if (!audio) {
    auto sprites = later_steps::createSprites(*this, ctx, *duration, p, meta->record_id, meta->record_file_id);
    if (!sprites) return fail("create sprites with err: {}", sprites.error());
    sprites_key = *sprites;
  }
  if (Error e = orvo.UpdateRecordFileData(ctx, meta->record_file_id, SpritesDocument(sprites_key)))
    return fail("failed to UpdateRecordFileData: {}", e);
  if (Error e = orvo.UpdateS3DirPath(ctx, meta->record_id, p.s3DirPath))
    return fail("update s3 dir path with err: {}", e);

  // 360p alone first, so the record becomes playable early.
  const Resolutions& rs = app.resolutions;
  if (Error e = convertVideoFileToHls(ctx, hls, p.generationLocalDirPath, p.recordLocalPath,
                                      {rs.resolution_360_p}, p))
    return fail("convertVideoFileToHls with err: {}", e);
  if (Error e = CreateMasterPlaylist(p.generationLocalDirPath, {rs.resolution_360_p}))
    return fail("create master playlist with err: {}", e);
  if (Error e = orvo.SetRecordHlsCryptoColumns(ctx, meta->record_id, hls_key))
    return fail("update hlsSecretKey with err: {}", e);
  if (Error e = saveConvertedFilesToS3(hls, p.generationLocalDirPath, p.s3DirPath))
    return fail("save converted files to s3 with err: {}", e);
  if (Error e = orvo.UpdateS3DirPath(ctx, meta->record_id, p.s3DirPath))
    return fail("update s3 dir path with err: {}", e);
  if (Error e = orvo.UpdateRecordMeta(ctx, meta->record_id, *preview_id, *duration, sprites_key))
    return fail("update record meta with err: {}", e);
  SetAll(doc, kStatusDone, kStatusInProgress);
  if (Error e = orvo.UpdateRecordFileData(ctx, meta->record_file_id, doc.MarshalResolutions()))
    return fail("failed to UpdateRecordFileData: {}", e);

  if (meta->source == "orvo") {
    if (Error e = ports_.capi->SendRecordLinkToEmail(meta->source_record_id.str(), meta->record_id.str()))
      log->Error(e.message());
    else
      log->Info(fmt::format("Email successfully sended! Orvo Record ID: {}, Orvo Video Record ID: {}",
                            meta->source_record_id.str(), meta->record_id.str()));
  }

  const std::vector<Resolution> all = {rs.resolution_360_p, rs.resolution_480_p, rs.resolution_720_p,
                                       rs.resolution_1080_p};
  if (Error e = convertVideoFileToHls(ctx, hls, p.generationLocalDirPath, p.recordLocalPath,
                                      {rs.resolution_480_p, rs.resolution_720_p, rs.resolution_1080_p}, p))
    return fail("convert video file to hls with err: {}", e);
  if (Error e = CreateMasterPlaylist(p.generationLocalDirPath, all))
    return fail("create master playlist with err: {}", e);
  if (Error e = saveConvertedFilesToS3(hls, p.generationLocalDirPath, p.s3DirPath)) return fail("{}", e);

  // The directory's own objects only: "rec/ab" must not count "rec/abc".
  auto size = ports_.s3_repository->GetDirSize(p.s3DirPath + "/", app.records_s3_id);
  if (!size) return fail("Error updating record size: {}", size.error());
  if (Error e = orvo.UpdateSize(ctx, meta->record_id, *size)) return fail("Error updating record size: {}", e);
  doc.metadata->size = *size;
  SetAll(doc, kStatusDone, kStatusDone);
  if (Error e = orvo.UpdateRecordFileData(ctx, meta->record_file_id, doc.Marshal()))
    return fail("failed to UpdateRecordFileData: {}", e);
  return {};
}

}  // namespace castrel
