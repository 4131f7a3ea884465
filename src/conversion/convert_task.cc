// The convert task: stored source → published HLS package, keeping the
// record's file-data document in the video API current at every stage.
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/path.h"
#include "base/process.h"
#include "conversion/audio_source.h"
#include "conversion/conversion.h"
#include "conversion/previews.h"
#include "media/readable_source.h"
#include "conversion/sprites.h"
#include "crypto/aes.h"
#include "media/encryption.h"
#include "media/ffmpeg.h"
#include "media/source_limits.h"
#include "media/hls.h"
#include "media/paths.h"
#include "media/source_shape.h"
#include "ports/download_record.h"

namespace castrel {
namespace {

// A source with neither a video (other than a cover picture) nor an audio
// stream.
constexpr std::string_view kNothingToPlay = "source has neither a video nor an audio stream";

// How long summing the stored size of a record's directory may take.
constexpr auto kRecordSizeListingTimeout = std::chrono::minutes(5);

// Every profile the configuration reads has a status key in the document.
constexpr bool EveryProfileHasAStatusKey() {
  if (std::size(kRenditionProfiles) != std::size(kRenditionStatusKeys)) return false;
  for (std::size_t i = 0; i < std::size(kRenditionProfiles); ++i)
    if (kRenditionProfiles[i].name != kRenditionStatusKeys[i].profile) return false;
  return true;
}
static_assert(EveryProfileHasAStatusKey(), "kRenditionProfiles and kRenditionStatusKeys name other renditions");

// Fresh statuses: `first` for the ladder's first rendition, `rest` for the others.
void SetAll(RecordFileData& d, const Resolutions& ladder, std::string_view first, std::string_view rest) {
  for (const Resolution& r : ladder.ladder)
    d.renditions.insert_or_assign(r.Name(), ResolutionStatus{std::string(&r == &ladder.First() ? first : rest), ""});
}

// An empty key gives "{}", which leaves the stored document's sprites entry alone because the peer
// merges key by key; "a/b" gives {"sprites":"a/b"}.
std::string SpritesDocument(const std::string& key) {
  nlohmann::json j = nlohmann::json::object();
  if (!key.empty()) j["sprites"] = key;
  return j.dump();
}

// One run of the convert task: its state and its stages, in pipeline order.
// Every stage logs its own failure on "process task" and returns it.
class ConvertRun {
 public:
  ConvertRun(const ConversionDeps& d, const Context& ctx, const CustomTask& task, const std::string& work_dir)
      : d_(d.ports),
        policies_(d.policies.get()),
        app_(d_.cfg->application),
        ctx_(ctx),
        task_(task),
        work_dir_(work_dir),
        log_(d_.logger->Named("process task")),
        hls_(HlsEnv::From(app_, d_.repo.get(), d_.logger)),
        enc_(EncryptionDepsFor(d_)) {
    hls_.encode.task_id = task.id.str();
  }

  Error Execute() {
    for (auto stage :
         {&ConvertRun::ResolveSource, &ConvertRun::OpenRecord, &ConvertRun::SecureSource, &ConvertRun::PrepareHlsKey,
          &ConvertRun::RequestSpeechToText, &ConvertRun::RecordDuration, &ConvertRun::ReadSourceShape,
          &ConvertRun::NamePackageDirectory, &ConvertRun::PublishFirstRendition, &ConvertRun::MakeSprites,
          &ConvertRun::PublishAllRenditions, &ConvertRun::RecordSize})
      if (Error e = (this->*stage)()) return e;
    return {};
  }

 private:
  // The stage text goes to the log only; the caller gets the original error.
  Error fail(std::string_view text, const Error& err) const {
    log_->Error(fmt::format(fmt::runtime(text), err.message()));
    return err;
  }
  // Writes (a part of) the file-data document; the peer merges it key by key.
  Error WriteDocument(const std::string& document) const {
    if (Error e = d_.orvo->UpdateRecordFileData(ctx_, meta_.record_file_id, document))
      return fail("failed to UpdateRecordFileData: {}", e);
    return {};
  }

  // Metadata, the audio branch, the working paths and the download.
  Error ResolveSource() {
    auto meta = task_.ConvertTaskMetadata();
    if (!meta) return meta.error();
    meta_ = std::move(*meta);
    source_ = meta_.s3_data;
    audio_ = IsAudioSourceKey(source_.path);
    if (!audio_) {
      // The name is only the first hint: a source without a picture to show
      // (an AAC track in "video.mp4") is audio too.
      if (Error e = Download()) return e;
      auto kind = AudioByContent();
      if (!kind) return kind.error();
      audio_ = *kind;
      if (!audio_) return {};
      // The audio step downloads the source afresh, and its MP4 may take
      // this very name ("video.mp4").
      std::error_code ec;
      std::filesystem::remove(p_.record_local_path, ec);  // a file left over fails the step's encode, with its cause
    }
    const AudioSourceDeps audio{
        .app = &app_, .repo = d_.repo.get(), .tasks = d_.tasks.get(), .encryption = enc_, .logger = d_.logger};
    auto key = ProcessCustomAudioTask(audio, ctx_, task_, work_dir_);
    if (!key) return key.error();
    // The MP4 is read back from the store it was written to, which need
    // not be the audio's own.
    source_ = S3Data{AudioVideoStore(meta_.source, app_.records_s3_id), *key};
    return Download();
  }

  // The working paths of the current source, and its download.
  Error Download() {
    auto made = ConvertTaskPaths(work_dir_, source_.path);
    if (!made) return fail("{}", made.error());
    p_ = std::move(*made);
    probed_.reset();
    if (!started_logged_) d_.logger->Info(fmt::format("Start to process task with id {}", task_.id.str()));
    started_logged_ = true;
    if (Error e = DownloadRecord(ctx_, d_.repo.get(), source_, p_.record_local_path))
      return fail("download record with err: {}", e);
    return {};
  }

  // Whether the downloaded source is audio alone (no video stream, or only a
  // cover picture). One that cannot be probed is left to the decryption
  // step; one with nothing to show or play fails here.
  Result<bool> AudioByContent() {
    probed_ = ProbeSource(ctx_, p_.record_local_path);
    const Result<SourceProbe>& probe = *probed_;
    if (!probe) return false;
    if (!probe->video && !probe->audio) {
      const Error e = Error::New(std::string(kNothingToPlay));
      return Fail(fail("{}", e));
    }
    return !probe->video;
  }

  // The video record and its document, completed and marked "in_progress".
  Error OpenRecord() {
    auto record = d_.orvo->GetRecord(ctx_, meta_.record_id);
    if (!record) return fail("grpc GetRecord with err: {}", record.error());
    record_ = std::move(*record);
    auto record_file = d_.orvo->GetRecordFileDataByRecordID(ctx_, meta_.record_id);
    if (!record_file) return fail("failed to get record file: {}", record_file.error());
    Error unread;
    doc_ = record_file->GetFileData(unread);
    // Worked on as far as it reads; what did not is rewritten below.
    if (unread)
      log_->Error(
          fmt::format("record file data of record {} read in part: {}", meta_.record_id.str(), unread.message()));
    if (doc_.source_s3_id.empty()) doc_.source_s3_id = doc_.s3_id;
    if (doc_.source_file_path.empty()) doc_.source_file_path = source_.path;
    if (doc_.s3_id != app_.records_s3_id) doc_.s3_id = app_.records_s3_id;
    if (doc_.path.empty()) doc_.path = p_.s3_dir_path;
    SetAll(doc_, app_.resolutions, kStatusInProgress, kStatusPending);
    return WriteDocument(doc_.Marshal());
  }

  // Source keys, decryption of a stored encrypted source, encryption at rest.
  Error SecureSource() {
    if (app_.should_encrypt && record_.source_enc_key.empty()) {
      if (Error e = CreateEncryptionKeys(enc_, ctx_, record_, meta_.record_id))
        return fail("failed to create source encryption keys: {}", e);
    }
    const SourceKeys keys{meta_.source, task_.tenant_organization_id, meta_.source_record_id, record_.source_enc_key,
                          record_.source_enc_iv};
    auto state = MakeSourceReadable(enc_, ctx_, p_, keys, RecordKeyFailure::kFails, *log_,
                                    probed_ ? &*probed_ : nullptr);
    if (!state) return state.error();
    plain_source_ = *state == SourceState::kPlain;
    if (!plain_source_) probed_.reset();
    if (app_.should_encrypt && plain_source_) {
      if (!StripEnc(source_.path).ends_with(".webm")) {
        // Without its original the source must not be encrypted and stored.
        probed_.reset();
        if (Error e = MoovAtom(ctx_, p_.record_local_path)) return fail("fast start with err: {}", e);
      }
      if (Error e = EncryptFile(enc_, ctx_, p_.record_local_path, p_.record_local_path + ".enc",
                                p_.s3_dir_path + "/" + BasePath(p_.record_local_path), record_.source_enc_key,
                                record_.source_enc_iv))
        return fail("error encrypt file {}", e);
      // The stored source is ciphertext from now on: say so at once, not
      // only in the final write, which a later failure would never reach.
      doc_.is_source_encrypted = true;
      return WriteDocument(doc_.MarshalSourceEncryption());
    }
    return {};
  }

  Error PrepareHlsKey() {
    hls_key_ = record_.hls_enc_key;
    if (!app_.should_encrypt) return {};
    if (hls_key_.empty()) {
      auto fresh = RandBytes(16);
      if (!fresh) return fail("error create secret key: {}", fresh.error());
      hls_key_ = EncodeHex(*fresh);
    }
    if (Error e = CreateSecretKey(enc_, ctx_, hls_key_, meta_.record_id.str(), p_))
      return fail("error create secret key: {}", e);
    return {};
  }

  // The follow-up speech-to-text task, unless a policy or setting disables it.
  Error RequestSpeechToText() {
    if (!app_.speech_to_text_enabled) return {};
    ConvertAudioToSpeechToTextTaskMetadata s2t{meta_.record_id, meta_.record_file_id, meta_.source_record_id,
                                               meta_.source, source_};
    auto disabled = policies_->GetOrvoVideoPolicyAutoS2tDisabled(ctx_, task_.tenant_organization_id.str(), false);
    if (!disabled) log_->Error(fmt::format("error getting auto_s2t_disabled: {}", disabled.error().message()));
    if (disabled.value_or(false) || app_.auto_s2t_disabled) return {};
    if (Error e = d_.tasks->CreateCustomTask(ctx_, task_.initiator_user_id, meta_.record_id,
                                             task_.tenant_organization_id, std::string(kConvertAudioToSpeechToTextTask),
                                             std::string(kJobReady), task_.is_on_cloud, ToJson(s2t))) {
      log_->Error(fmt::format("error {} {}", kConvertAudioToSpeechToTextTask, e.message()));
      return e;
    }
    return {};
  }

  Error RecordDuration() {
    if (!probed_ || !*probed_) probed_ = ProbeSource(ctx_, p_.record_local_path);
    const Result<SourceProbe>& probe = *probed_;
    if (!probe) return fail("get duration with err: {}", probe.error());
    // A source that was encrypted is seen only now.
    if (!probe->video && !probe->audio) return fail("{}", Error::New(std::string(kNothingToPlay)));
    auto duration = WholeSeconds(*probe);
    if (!duration) return fail("get duration with err: {}", duration.error());
    duration_ = *duration;
    // Before the first frame is decoded (the previews, the 360p encode): a hostile file's
    // declared size or length costs nothing until here.
    if (Error e = CheckSource(app_, *probe, duration_)) return fail("source refused: {}", e);
    hls_.encode.source_duration = duration_;
    if (!doc_.metadata) doc_.metadata.emplace();
    doc_.metadata->duration = std::chrono::duration_cast<std::chrono::seconds>(duration_).count();
    return WriteDocument(doc_.MarshalMetadata());
  }

  // How the source's picture is shown and what it holds beside it, which
  // picks the commands' variants.
  Error ReadSourceShape() {
    auto shape = probed_ && *probed_ ? SourceShapeFromProbe((*probed_)->output)
                                     : ProbeSourceShape(ctx_, p_.record_local_path);
    if (!shape) return fail("probe source streams with err: {}", shape.error());
    shape_ = *shape;
    return {};
  }

  PreviewDeps Previews() const {
    return {.orvo = d_.orvo.get(),
            .hls = hls_,
            .blur_hash_x_component = app_.blur_hash_x_component,
            .blur_hash_y_component = app_.blur_hash_y_component,
            .logger = d_.logger,
            .shape = shape_};
  }
  // The paths with the pictures' own local directory: the rendition
  // builds upload whatever their generation directory holds, and the
  // pictures are made while a build runs.
  TaskPaths PicturePaths() const {
    TaskPaths pictures = p_;
    pictures.generation_local_dir_path = JoinPath({work_dir_, "./pictures"});
    return pictures;
  }

  // The package's directory for the video API, before anything is in it.
  // The record meta names the sprites before they are made (after the 360p
  // rendition): their key is known from the record.
  Error NamePackageDirectory() {
    if (!audio_) sprites_key_ = SpritesKeyPrefix(meta_.record_id, meta_.record_file_id);
    if (Error e = d_.orvo->UpdateS3DirPath(ctx_, meta_.record_id, p_.s3_dir_path))
      return fail("update s3 dir path with err: {}", e);
    return {};
  }

  // 360p alone first, so the record becomes playable early; the previews
  // it names are made beside its encode, frames and all: on two cores the
  // encoder leaves room for them, and nothing waits for them before it.
  Error PublishFirstRendition() {
    const Resolution& first = app_.resolutions.First();
    Error encoded;
    std::optional<Result<Uuid>> previews;
    {
      std::jthread previewing(
          CarryChildDirs(CarryTaskLog([&](std::stop_token) {
            previews = CreatePreviews(Previews(), ctx_, duration_, {0.1, 0.5, 0.75}, PicturePaths(), meta_.record_id);
          })));
      encoded = ConvertVideoFileToHls(ctx_, hls_, p_.generation_local_dir_path, p_.record_local_path,
                                      {first}, p_, shape_);
    }
    if (!*previews) return fail("create previews with err: {}", previews->error());
    preview_id_ = **previews;
    if (encoded) return fail("convertVideoFileToHls with err: {}", encoded);
    if (Error e = CreateMasterPlaylist(p_.generation_local_dir_path, {first}, shape_))
      return fail("create master playlist with err: {}", e);
    if (Error e = d_.orvo->SetRecordHlsCryptoColumns(ctx_, meta_.record_id, hls_key_))
      return fail("update hlsSecretKey with err: {}", e);
    if (Error e = SaveConvertedFilesToS3(ctx_, hls_, p_.generation_local_dir_path, p_.s3_dir_path))
      return fail("save converted files to s3 with err: {}", e);
    if (Error e = d_.orvo->UpdateS3DirPath(ctx_, meta_.record_id, p_.s3_dir_path))
      return fail("update s3 dir path with err: {}", e);
    if (Error e = d_.orvo->UpdateRecordMeta(ctx_, meta_.record_id, preview_id_, duration_, sprites_key_))
      return fail("update record meta with err: {}", e);
    SetAll(doc_, app_.resolutions, kStatusDone, kStatusInProgress);
    if (Error e = WriteDocument(doc_.MarshalResolutions())) return e;
    MailConferenceLink();
    return {};
  }

  // A failed mail is logged and does not fail the task.
  void MailConferenceLink() const {
    if (meta_.source != "orvo") return;
    if (Error e = d_.capi->SendRecordLinkToEmail(ctx_, meta_.source_record_id.str(), meta_.record_id.str()))
      log_->Error(e.message());
    else
      log_->Info(fmt::format("Email successfully sended! Orvo Record ID: {}, Orvo Video Record ID: {}",
                             meta_.source_record_id.str(), meta_.record_id.str()));
  }

  // Sprites for video sources, once the record is playable: their
  // thumbnail pass decodes the whole source.
  Error MakeSprites() {
    std::string made;
    if (!audio_) {
      auto sprites = CreateSprites(SpriteDeps{.hls = hls_, .logger = d_.logger, .shape = shape_}, ctx_, duration_, p_,
                                   meta_.record_id, meta_.record_file_id);
      if (!sprites) return fail("create sprites with err: {}", sprites.error());
      made = *sprites;
      doc_.sprites = made;
    }
    return WriteDocument(SpritesDocument(made));
  }

  Error PublishAllRenditions() {
    const Resolutions& rs = app_.resolutions;
    if (Error e = ConvertVideoFileToHls(ctx_, hls_, p_.generation_local_dir_path, p_.record_local_path, rs.Rest(),
                                        p_, shape_))
      return fail("convert video file to hls with err: {}", e);
    if (Error e = CreateMasterPlaylist(p_.generation_local_dir_path, rs.ladder, shape_))
      return fail("create master playlist with err: {}", e);
    if (Error e = SaveConvertedFilesToS3(ctx_, hls_, p_.generation_local_dir_path, p_.s3_dir_path))
      return fail("{}", e);
    return {};
  }

  Error RecordSize() {
    // The directory's own objects only: "rec/ab" must not count "rec/abc".
    // A record's listing is a few pages; a store that keeps paging must not
    // hold the finished task.
    auto size =
        d_.repo->GetDirSize(ctx_.WithTimeout(kRecordSizeListingTimeout), p_.s3_dir_path + "/", app_.records_s3_id);
    if (!size) return fail("Error updating record size: {}", size.error());
    if (Error e = d_.orvo->UpdateSize(ctx_, meta_.record_id, *size)) return fail("Error updating record size: {}", e);
    doc_.metadata->size = *size;
    SetAll(doc_, app_.resolutions, kStatusDone, kStatusDone);
    return WriteDocument(doc_.Marshal());
  }

  const ProcessorPorts& d_;
  CgfsTool* policies_;
  const Application& app_;
  const Context& ctx_;
  const CustomTask& task_;
  const std::string& work_dir_;
  std::shared_ptr<const Logger> log_;  // "process task"
  HlsEnv hls_;  // its encode watch learns the task and then the duration
  const EncryptionDeps enc_;

  ConvertTaskMetadata meta_;
  S3Data source_;
  // A probe of p_.record_local_path as the file stands; reset when it changes.
  std::optional<Result<SourceProbe>> probed_;
  bool audio_ = false;
  bool started_logged_ = false;
  TaskPaths p_;
  Record record_;
  RecordFileData doc_;
  bool plain_source_ = false;
  std::string hls_key_;
  std::chrono::nanoseconds duration_{};
  SourceShape shape_;
  Uuid preview_id_;
  std::string sprites_key_;  // as the record meta names it
};

class ConvertTaskProcessor final : public TaskProcessor {
 public:
  explicit ConvertTaskProcessor(ConversionDeps deps) : d_(std::move(deps)) {
    if (!d_.ports.tracer) d_.ports.tracer = NoopTracer();
  }

  Error Process(const Context& ctx, const CustomTask& task, const std::string& work_dir) override {
    StartedSpan started = d_.ports.tracer->Start(ctx, "Process convert task");
    return ConvertRun(d_, started.ctx, task, work_dir).Execute();
  }

 private:
  ConversionDeps d_;
};

}  // namespace

std::shared_ptr<TaskProcessor> NewConvertTaskProcessor(ConversionDeps deps) {
  return std::make_shared<ConvertTaskProcessor>(std::move(deps));
}

}  // namespace castrel
