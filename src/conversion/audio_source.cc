/*
 * Runs the audio step of a convert task from download to stored MP4. ProcessCustomAudioTask builds
 * one AudioRun, whose Execute takes the stages in a fixed order: work out paths, fetch audio and
 * picture, probe or decrypt, check limits, encode, upload, report the new path. The stages share
 * the metadata and paths held in the run, and the first error ends it. ConvertAudioToMP4 and
 * SaveAudioFileToS3 do the encode and the upload and take what they need as arguments, while
 * AudioVideoStore gives the upload and the convert task's later read-back the same store.
 */
#include "conversion/audio_source.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/time_text.h"
#include "conversion/pictures.h"
#include "media/ffmpeg.h"
#include "media/paths.h"
#include "media/source_limits.h"
#include "ports/download_record.h"
#include "ports/upload_attempts.h"

namespace castrel {
namespace {

constexpr std::string_view kConferencesStore = "orvo-conferences";
constexpr std::string_view kVideoName = "video.mp4";

// One run of the audio step: its paths and its stages, in order. Every
// failure is logged on "process audio task" with the stage's own text.
class AudioRun {
 public:
  AudioRun(const AudioSourceDeps& d, const Context& ctx, const CustomTask& task)
      : d_(d), ctx_(ctx), task_(task), log_(d.logger->Named("process audio task")) {}

  // Fills meta_ and p_ first; SaveBackground and ProbeOrDecrypt read both, so neither may run
  // before the paths are set.
  Result<std::string> Execute(const std::string& work_dir) {
    auto meta = task_.ConvertTaskMetadata();
    if (!meta) return fail("failed to process custom audio task: {}", meta.error());
    meta_ = std::move(*meta);
    // The confinement rules of the convert task's paths hold here too.
    auto made = ConvertTaskPaths(work_dir, meta_.s3_data.path);
    if (!made) return fail("failed to process custom audio task: {}", made.error());
    p_ = std::move(*made);
    // ConvertTaskPaths puts the source in record_local_path, but here that source is the audio and
    // the record is the MP4 still to be made. So for a source "talk.mp3" audio_local_path ends in
    // "talk.mp3" and record_local_path in "video.mp4" in the same directory; for a source
    // "video.mp4" the audio is renamed "audio-video.mp4".
    p_.audio_local_path = p_.record_local_path;
    p_.record_local_path = JoinPath({DirPath(p_.audio_local_path), kVideoName});
    // Audio found by content may itself be named "video.mp4": the tool
    // must not write over what it reads.
    if (p_.audio_local_path == p_.record_local_path)
      p_.audio_local_path = JoinPath({DirPath(p_.record_local_path), "audio-" + std::string(kVideoName)});
    const std::string background = JoinPath({DirPath(p_.audio_local_path), "background.jpg"});
    log_->Info(fmt::format("Start to process audio task with id {}", task_.id.str()));

    // The MP4's directory holds the audio and the picture too.
    RemoveTreeOnExit cleanup(DirPath(p_.record_local_path));
    if (Error e = DownloadRecord(ctx_, d_.repo, meta_.s3_data, p_.audio_local_path))
      return fail("processAudioTask downloadRecord error: {}", e);
    if (Error e = SaveBackground(background))
      return fail("processAudioTask saveFileToDisk local file creation error: {}", e);
    auto duration = ProbeOrDecrypt();
    // Returned through Fail, not fail: ProbeOrDecrypt has already logged its error, and fail would
    // log it a second time.
    if (!duration) return Fail(duration.error());
    // The limits can be checked only now, because an encrypted file has no readable duration until
    // ProbeOrDecrypt is done. Source, picture and free disk space all have to pass before the
    // encoder starts.
    if (Error e = CheckSource(ctx_, *d_.app, p_.audio_local_path, *duration)) return fail("source refused: {}", e);
    if (Error e = CheckPicture(*d_.app, background)) return fail("source refused: {}", e);
    if (Error e = CheckDiskRoom(DirPath(p_.record_local_path), StillVideoOutputEstimate(*duration)))
      return fail("processAudioTask converAudioToMP4 converting error: {}", e);
    // No output path is passed: the MP4 appears as "video.mp4" beside the audio, which is why
    // record_local_path must stay in the audio's directory under that name.
    if (Error e = ConvertAudioToMP4(ctx_, p_.audio_local_path, background, d_.app->max_threads_count, *duration,
                                    EncodeWatch::For(*d_.app, task_.id.str(), "audio_to_video", *duration)))
      return fail("processAudioTask converAudioToMP4 converting error: {}", e);
    if (Error e = SaveAudioFileToS3(d_, ctx_, meta_.source, p_.record_local_path, p_.s3_dir_path))
      return fail("processAudioTask saveAudioFileToS3 saving error: {}", e);
    // Has to be built exactly as SaveAudioFileToS3 builds its object key, since this value is what
    // the task service and the caller use to find the MP4.
    const std::string key = JoinPath({p_.s3_dir_path, kVideoName});
    // Comes after the upload, so a failed upload leaves the task's source path as it was.
    if (Error e = d_.tasks->UpdateS3SourcePath(ctx_, task_.id, key))
      return fail("processAudioTask UpdateS3SourcePath updating source path error: {}", e);
    return key;
  }

 private:
  // `text` is a run-time format string with one "{}" for the error message. The text goes to the
  // log only; the caller gets `err` itself, without the prefix.
  std::unexpected<Error> fail(std::string_view text, const Error& err) const {
    log_->Error(fmt::format(fmt::runtime(text), err.message()));
    return Fail(err);
  }

  // "background.png" beside the source in the task's own store, else the
  // built-in picture; saved under one name whatever its format (the encoder
  // reads the content, not the name).
  Error SaveBackground(const std::string& path) const {
    // Any failure to get the object, not just a missing one, leads to the built-in picture, so a
    // store error here does not fail the task.
    auto stored = d_.repo->GetObject(ctx_, JoinPath({p_.s3_dir_path, "background.png"}), meta_.s3_data.id);
    if (stored) return SaveFileToDisk(**stored, path);
    return WriteFile(path, kAudioBackgroundPng);
  }

  // A conference audio that cannot be probed is taken to be encrypted; any
  // other one is broken.
  Result<std::chrono::nanoseconds> ProbeOrDecrypt() {
    auto duration = GetDuration(ctx_, p_.audio_local_path);
    if (duration) return duration;
    if (meta_.source != "orvo") return fail("audio file is broken, get duration with err: {}", duration.error());
    const EncryptionDeps& enc = d_.encryption;
    // The task's organisation is tried first, then a default-constructed Uuid. When both fail,
    // only the second error is reported.
    Error e = DecryptConferenceFileWithOrgID(enc, ctx_, p_, task_.tenant_organization_id, meta_.source_record_id);
    if (e) e = DecryptConferenceFileWithOrgID(enc, ctx_, p_, Uuid(), meta_.source_record_id);
    if (e) return fail("error decrypting conference audio file: {}", e);
    // Decryption returning no error is not enough: the same path must now give a duration. If it
    // does not, the errors of both probes go into the failure.
    auto again = GetDuration(ctx_, p_.audio_local_path);
    if (!again)
      return fail("get duration after decryption with err: {}", ProbeFailure(duration.error(), again.error()));
    return again;
  }

  // The three references are not owned; d, ctx and task must outlive the run, which holds because
  // it is a temporary inside ProcessCustomAudioTask.
  const AudioSourceDeps& d_;
  const Context& ctx_;
  const CustomTask& task_;
  std::shared_ptr<const Logger> log_;
  ConvertTaskMetadata meta_;
  TaskPaths p_;
};

}  // namespace

// The convert task calls this again to read the MP4 back, so a changed rule applies to both sides.
// The source "orvo", for example, gives "orvo-conferences".
std::string AudioVideoStore(std::string_view record_source, const std::string& records_s3_id) {
  if (record_source == "upload" || record_source == "reupload") return records_s3_id;
  return std::string(kConferencesStore);
}

Result<std::string> ProcessCustomAudioTask(const AudioSourceDeps& d, const Context& ctx, const CustomTask& task,
                                           const std::string& work_dir) {
  return AudioRun(d, ctx, task).Execute(work_dir);
}

Error ConvertAudioToMP4(const Context& ctx, const std::string& audio_path, const std::string& background_path,
                        int max_threads_count, std::optional<std::chrono::nanoseconds> duration,
                        const EncodeWatch& watch) {
  PlainLog(PlainLevel::kInfo, "Started to convert audio to mp4...");
  constexpr std::string_view kUndecodable = "background picture cannot be decoded";
  auto format = PictureFormat(background_path);
  if (!format) return Error::Wrap(kUndecodable, format.error());
  // Decoding the picture on its own first lets a bad picture be reported as such, rather than as a
  // failure of the whole encode.
  if (CommandResult check = RunMediaCommand(ctx, "check_picture", CheckPictureCommand(background_path, *format),
                                            {.collect_output = false});
      check.err)
    return Error::Wrap(kUndecodable, check.err);
  const std::string command =
      duration ? AudioToMP4CommandText(audio_path, background_path, *format, max_threads_count, duration)
               : ConvertAudioToMP4Command(ctx, audio_path, background_path, *format, max_threads_count);
  PlainLog(PlainLevel::kInfo, command);
  // The steady clock keeps the logged time right even if the system clock is changed during the
  // encode.
  const auto started = std::chrono::steady_clock::now();
  CommandResult run = RunEncoder(ctx, command, watch);
  if (run.err) return run.err;
  PlainLog(PlainLevel::kInfo, fmt::format("Converting audio to mp4 complete! It took {}",
                                          DurationText(std::chrono::steady_clock::now() - started)));
  return {};
}

Error SaveAudioFileToS3(const AudioSourceDeps& d, const Context& ctx, const std::string& record_source,
                        const std::string& mp4_path, const std::string& object_dir) {
  auto file = FileReader::Open(mp4_path);
  if (!file) {
    PlainLog(PlainLevel::kError, file.error().message());
    return file.error();
  }
  // The size is taken from the reader that is then uploaded, and is passed along with it.
  auto size = (*file)->Size();
  if (!size) {
    PlainLog(PlainLevel::kError, size.error().message());
    return size.error();
  }
  // At least one attempt even when save_attempts is 0 or below: reporting
  // success with nothing stored would point the record at a missing object.
  if (Error e = UploadFileWithAttempts(ctx, *d.repo, d.app->save_attempts, **file,
                                       JoinPath({object_dir, kVideoName}),
                                       AudioVideoStore(record_source, d.app->records_s3_id), *size))
    return Error::Wrap("S3 error", e);
  PlainLog(PlainLevel::kInfo, "Audio HLS files saved!");
  return {};
}

}  // namespace castrel
