/*
 * Turns a stored recording into the package that speech recognition works from. Process gives each
 * task a PreparationRun of its own, which downloads the record, extracts its audio, collects
 * speakers and metadata, zips the files, publishes them and creates the follow-up tasks. package_
 * ties the steps together: it is first the archive's contents and then the list of uploads.
 * Failing to get the audio or to write the archive ends the task, whereas trouble with companions,
 * metadata or uploads is logged and the run goes on.
 */
#include "speech/preparation.h"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/time_text.h"
#include "media/encryption.h"
#include "media/ffmpeg.h"
#include "media/paths.h"
#include "media/readable_source.h"
#include "ports/download_record.h"
#include "results/formats.h"

namespace castrel {
namespace {

// The kelvo client looks for asr.json in a store of this same name.
constexpr const char* kSpeechStore = "speech-to-text";
// 16 << 20 is 16,777,216 bytes, or 16 MiB.
constexpr std::size_t kMaxSpeakersFile = 16 << 20;

// The state of one task's run. It keeps references to the constructor's arguments, so it must not
// outlive the call that made it, and Execute is meant to run once, since package_ only grows.
class PreparationRun {
 public:
  PreparationRun(const SpeechDeps& d, const Context& ctx, const CustomTask& task, const std::string& work_dir)
      : d_(d),
        app_(d.ports.cfg->application),
        ctx_(ctx),
        task_(task),
        work_dir_(work_dir),
        log_(d.ports.logger->Named("process convert audio for speech to text")) {}

  Error Execute() {
    auto meta = task_.ConvertAudioToSpeechToTextTaskMetadata();
    if (!meta) return meta.error();
    meta_ = std::move(*meta);
    // The same confinement as the convert task's paths: the record
    // directory is removed whole at the end, so it must be a directory of
    // this task's own tree.
    auto local = ConvertTaskPaths(work_dir_, "audio-records/" + meta_.s3_data.path);
    if (!local) return fail("{}", local.error());
    p_ = std::move(*local);
    record_dir_ = DirPath(p_.record_local_path);
    // The ID prefixes every package entry's name, so it has to be final before the first
    // AddToPackage. With SFP off, the record file's ID replaces this random one below.
    request_id_ = Uuid::NewRandom();
    d_.ports.logger->Info(fmt::format("Start to process convert_audio_to_speech_to_text task with id {}", task_.id.str()));
    // From here on every return removes the directory, so whatever must survive has to be uploaded
    // before Execute ends.
    RemoveTreeOnExit cleanup(record_dir_);

    if (Error e = DownloadRecord(ctx_, d_.ports.repo.get(), meta_.s3_data, p_.record_local_path))
      return fail("download record with err: {}", e);
    auto file = d_.ports.orvo->GetRecordFileDataByRecordID(ctx_, meta_.record_id);
    if (!file) return fail("failed to get record file: {}", file.error());
    record_file_ = std::move(*file);
    if (!app_.sfp.is_enabled) request_id_ = record_file_.id;

    if (Error e = DownloadAndExtractWavFile()) return fail("failed to convert record to audio: {}", e);
    // The extraction is relied on to leave its track under this name in record_dir_.
    AddToPackage("asr.wav");
    AddSpeakers();
    AddMetadata();
    if (FetchCompanion("speech.webm", "asr.webm")) AddToPackage("asr.webm");

    const std::string archive = JoinPath({record_dir_, "archive.zip"});
    // The archive is written before it is listed itself, so it does not contain itself but is
    // still uploaded with the other entries.
    if (Error e = WriteArchive(package_, archive)) return fail("{}", e);
    AddToPackage("archive.zip");
    if (app_.sfp.is_enabled) {
      if (Error e = UploadToSfp(archive))
        log_->Error(fmt::format("speech.webm / asr.webm upload file err: {}", e.message()));
    }
    if (!app_.is_s2t_s3_disabled) {
      // One failed upload does not keep the remaining entries from being tried, nor the follow-up
      // tasks from being created.
      for (const auto& entry : package_)
        if (Error e = d_.ports.repo->UploadFileByPathByS3ID(ctx_, entry.name, entry.path, kSpeechStore))
          log_->Error(fmt::format("{} upload file err: {}", entry.name, e.message()));
    }
    return CreateFollowUpTasks();
  }

 private:
  // Logs the error and returns it unchanged. `text` may hold one placeholder at most: fmt::runtime
  // skips the compile-time check, and a second one would throw when formatted. An error passed up
  // through several calls is logged at each level that uses this.
  Error fail(std::string_view text, const Error& err) const {
    log_->Error(fmt::format(fmt::runtime(text), err.message()));
    return err;
  }
  std::string LocalPath(std::string_view name) const { return JoinPath({record_dir_, name}); }
  void AddToPackage(std::string_view name) {
    // The first part is the object key and the second the local file: "asr.wav" becomes "<request
    // id>/asr.wav" and record_dir_ joined with "asr.wav".
    package_.push_back({request_id_.str() + "/" + std::string(name), LocalPath(name)});
  }

  // The record made readable (decrypted when it cannot be probed) and its
  // 16 kHz mono WAV track extracted.
  Error DownloadAndExtractWavFile() {
    // Read before the media is touched, because the record carries the source key and IV that
    // decryption may need.
    auto record = d_.ports.orvo->GetRecord(ctx_, meta_.record_id);
    if (!record) return fail("grpc GetRecord with err: {}", record.error());
    record_ = std::move(*record);
    // A failed decryption with the record's keychain does not fail the task
    // by itself: the second probe says whether the media is readable.
    const EncryptionDeps enc = EncryptionDepsFor(d_.ports);
    const SourceKeys keys{meta_.source, task_.tenant_organization_id, meta_.source_record_id, record_.source_enc_key,
                          record_.source_enc_iv};
    if (auto state = MakeSourceReadable(enc, ctx_, p_, keys, RecordKeyFailure::kProbeDecides, *log_); !state)
      return state.error();
    return ExtractAudioFromVideo(p_.record_local_path, record_dir_);
  }

  Error ExtractAudioFromVideo(const std::string& source, const std::string& out_dir) {
    d_.ports.logger->Info("Started to extracting audio...");
    const std::string command = ExtractAudio(source, out_dir, app_.max_threads_count);
    d_.ports.logger->Info(command);
    const auto started = std::chrono::steady_clock::now();
    CommandResult run = RunEncoder(ctx_, command, EncodeWatch::For(app_, task_.id.str(), "extract_audio"));
    if (run.err) {
      d_.ports.logger->Error(fmt::format("extractAudioFromVideo: {}", run.err.message()));
      return run.err;
    }
    d_.ports.logger->Info(fmt::format("Extracting audio to mp3 complete! It took {}",
                                DurationText(std::chrono::steady_clock::now() - started)));
    return {};
  }

  // A companion object beside the record in its store, fetched to `name`.
  // Absent companions are normal; the store logs its own failure.
  bool FetchCompanion(std::string_view object, std::string_view name) {
    // Only the last path element changes: for a record at "a/b/rec.mp4", "speech.json" is sought
    // at "a/b/speech.json" in the same store.
    S3Data companion{meta_.s3_data.id, JoinPath({DirPath(meta_.s3_data.path), object})};
    // An Error converts to true when it holds a failure, so the negation means the file was
    // fetched.
    return !DownloadRecord(ctx_, d_.ports.repo.get(), companion, LocalPath(name));
  }

  // Without speech.json neither speaker file is packaged. If only the name map fails,
  // speakers.json still goes in.
  void AddSpeakers() {
    if (!FetchCompanion("speech.json", "speakers.json")) return;
    if (Error e = AddSpeakersJsonMapFile(LocalPath("speakers.json")))
      log_->Error(fmt::format("speakersmap.json upload file err: {}", e.message()));
    AddToPackage("speakers.json");
  }

  // Writes a map from speaker user ID to name. A user who cannot be looked up keeps an entry with
  // an empty name, so no speaker ID is dropped.
  Error AddSpeakersJsonMapFile(const std::string& speakers_path) {
    auto text = ReadSmallFile(speakers_path, kMaxSpeakersFile);
    if (!text) return fail("speech.json read file err: {}", text.error());
    std::map<std::string, std::string> names;
    for (const auto& id : SpeakerUserIDs(*text)) {
      auto account = d_.ports.capi->GetUserByID(ctx_, id);
      names[id] = account && *account ? (*account)->user.name : "";
    }
    if (Error e = WriteFile(LocalPath("speakersmap.json"), MarshalSpeakersMap(names)))
      return fail("speech.json upload file err: {}", e);
    AddToPackage("speakersmap.json");
    return {};
  }

  void AddMetadata() {
    // A record that cannot be fetched again is described from the copy read
    // for the extraction: the document stays complete.
    Record record = record_;
    if (auto again = d_.ports.orvo->GetRecord(ctx_, meta_.record_id)) {
      record = std::move(*again);
    } else {
      log_->Error(fmt::format("Failed to get record : {}", again.error().message()));
    }
    std::optional<Event> event;
    if (auto e = d_.ports.capi->GetEventByID(ctx_, record.event_id)) {
      event = std::move(*e);
    } else {
      log_->Error(fmt::format("Failed to get event : {}", e.error().message()));
    }
    // Null and an empty array differ in the document: null means the participants could not be
    // listed, [] that the list was empty or none of its accounts could be read.
    nlohmann::ordered_json participants = nullptr;
    // The conference peer is optional; its absence is made into an error so that it takes the same
    // path as a failed call.
    auto listed = d_.conference ? d_.conference->GetRecordParticipants(ctx_, meta_.source_record_id)
                                : Result<std::vector<Uuid>>(Failf("no conference-records service"));
    if (!listed) {
      log_->Error(fmt::format("Failed to get record participants: {}", listed.error().message()));
    } else {
      participants = nlohmann::ordered_json::array();
      for (const Uuid& id : *listed) {
        auto account = d_.ports.capi->GetUserByID(ctx_, id.str());
        // Unlike in the speakers map, a person without a readable account is left out.
        if (!account || !*account) continue;
        // MarshalUser returns text, which is parsed back so that it nests as an object and not as
        // a quoted string.
        participants.push_back(nlohmann::ordered_json::parse(MarshalUser(User{id, (*account)->user.name, "", "", ""})));
      }
    }
    // Keys in ascending order.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    // The event's keys appear only when the event was read; without it, owner_id below falls back
    // to the record's user.
    if (event) {
      doc["event_id"] = record.event_id;
      doc["event_name"] = event->slug;
    }
    doc["initiator_id"] = task_.initiator_user_id.str();
    doc["owner_id"] = event ? event->owner_id : record.user_id;
    doc["paticipants"] = std::move(participants);
    doc["record_id"] = record.id;
    doc["start_at"] = FormatTime(record.record_start_at);
    if (Error e =
            WriteFile(LocalPath("metadata.json"), doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
      log_->Error(fmt::format("Failed to create s2t metadata: {}", e.message()));
      return;
    }
    AddToPackage("metadata.json");
  }

  // The upload waits for the drop's completion itself.
  Error UploadToSfp(const std::string& archive) { return d_.sfp->UploadFile(ctx_, request_id_, archive); }

  // The follow-up task's metadata: this task's record and source, the
  // record file, and the identifier the package was published under.
  template <typename Metadata>
  Metadata FollowUp() const {
    // Any type used here must have these six fields.
    Metadata m;
    m.record_id = meta_.record_id;
    m.source_record_id = meta_.source_record_id;
    m.record_file_id = record_file_.id;
    m.source = meta_.source;
    m.s3_data = meta_.s3_data;
    // The kelvo client rebuilds the object keys from this value, so it must be the prefix the
    // package was uploaded with, including when that is the record file's ID.
    m.sfp_request_id = request_id_;
    return m;
  }

  // With speech-to-text off the task succeeds with no follow-up. Summarization needs both switches
  // on, and is not created when the subtitles task could not be.
  Error CreateFollowUpTasks() {
    if (!app_.speech_to_text_enabled) return {};
    if (Error e = CreateTask(kConvertSubtitlesTask, ToJson(FollowUp<ConvertSubtitlesTaskMetadata>()))) return e;
    if (!app_.speech_to_text_summarization_enabled) return {};
    return CreateTask(kConvertSubtitlesSummarizationTask,
                      ToJson(FollowUp<ConvertSubtitlesSummarizationTaskMetadata>()));
  }

  // The new task takes over this one's initiator, organization and cloud flag, and starts out as
  // ready.
  Error CreateTask(std::string_view type, const std::string& metadata) {
    if (Error e =
            d_.ports.tasks->CreateCustomTask(ctx_, task_.initiator_user_id, meta_.record_id, task_.tenant_organization_id,
                                       std::string(type), std::string(kJobReady), task_.is_on_cloud, metadata))
      return fail("error CreateSubtitleTask {}", e);
    return {};
  }

  const SpeechDeps& d_;
  const Application& app_;
  const Context& ctx_;
  const CustomTask& task_;
  const std::string& work_dir_;
  std::shared_ptr<const Logger> log_;

  ConvertAudioToSpeechToTextTaskMetadata meta_;
  TaskPaths p_;
  std::string record_dir_;
  Uuid request_id_;
  RecordFile record_file_;
  // The first read of the record, kept as the fallback for AddMetadata.
  Record record_;
  std::vector<ZipFileStruct> package_;
};

// Holds nothing but the dependencies; per-task state lives in the run, so nothing carries over
// from one task to the next.
class SpeechPreparationProcessor final : public TaskProcessor {
 public:
  explicit SpeechPreparationProcessor(SpeechDeps deps) : d_(std::move(deps)) {
    if (!d_.ports.tracer) d_.ports.tracer = NoopTracer();
  }
  Error Process(const Context& ctx, const CustomTask& task, const std::string& work_dir) override {
    return PreparationRun(d_, ctx, task, work_dir).Execute();
  }

 private:
  SpeechDeps d_;
};

}  // namespace

// Zips the files under their base names. libzip only queues the entries in the loop; the data is
// read and compressed in zip_close, so the source files must stay in place until then.
Error WriteArchive(const std::vector<ZipFileStruct>& entries, const std::string& archive_path) {
  int code = 0;
  // ZIP_TRUNCATE drops whatever an existing file at this path held.
  zip_t* z = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) {
    // There is no archive handle to ask for the error text, so it is built from the code zip_open
    // returned.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error e = Error::Format("create archive {}: {}", archive_path, zip_error_strerror(&err));
    zip_error_fini(&err);
    return e;
  }
  auto fail = [&](std::string_view what) {
    // The message must be taken before zip_discard, which frees the handle that owns the text.
    Error e = Error::Format("{}: {}", what, zip_strerror(z));
    zip_discard(z);
    std::error_code ec;
    std::filesystem::remove(archive_path, ec);
    return e;
  };
  for (const auto& entry : entries) {
    // The file is read when the archive is written out, in pieces.
    std::error_code ec;
    zip_source_t* src = std::filesystem::is_regular_file(entry.path, ec)
                            ? zip_source_file(z, entry.path.c_str(), 0, -1)
                            : zip_source_buffer(z, nullptr, 0, 0);  // unreadable: an empty entry
    if (!src) return fail("add archive entry");
    // The request ID prefix is dropped: "<request id>/asr.wav" is stored as "asr.wav". Should two
    // entries share a base name, ZIP_FL_OVERWRITE lets the later one replace the earlier.
    const std::string name = BasePath(entry.name);
    zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it still
      // belongs to this function.
      zip_source_free(src);
      return fail("add archive entry " + name);
    }
    // Level 0 selects libzip's default deflate level, not storing without compression.
    if (zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0)
      return fail("compress archive entry " + name);
  }
  // A failed zip_close leaves the handle open, so fail can still read its error and discard it.
  if (zip_close(z) < 0) return fail("write archive");
  // The library gives the file the umask's mode; it holds the record's audio.
  if (::chmod(archive_path.c_str(), kPrivateFileMode) != 0)
    return Error::Format("chmod {}: {}", archive_path, std::strerror(errno));
  return {};
}

std::shared_ptr<TaskProcessor> NewSpeechPreparationProcessor(SpeechDeps deps) {
  return std::make_shared<SpeechPreparationProcessor>(std::move(deps));
}

}  // namespace castrel
