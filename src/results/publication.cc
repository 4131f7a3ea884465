/*
 * Publishes one recognition result as a fixed series of stages, each returning either nothing, to
 * go on, or an outcome that ends the run. Stages hand data on through members: speaker ids lead to
 * users, users are applied to the channel's entries, the fetched file record gives the target
 * store and the id to update, and `files_` shrinks as optional files fail. The channel supplies
 * the documents, turns a failure into an outcome, and has some outside effects run through its
 * Once under a key. A stage moved ahead of one that fills its members would work on empty data.
 */
#include "results/publication.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "media/encryption.h"

namespace castrel {

std::string_view StageName(PublicationStage stage) {
  switch (stage) {
    case PublicationStage::kSpeakers: return "speakers";
    case PublicationStage::kUsers: return "users";
    case PublicationStage::kEmotions: return "emotions";
    case PublicationStage::kRecordFile: return "record file";
    case PublicationStage::kInspection: return "inspection";
    case PublicationStage::kDocument: return "document";
    case PublicationStage::kEncryption: return "encryption";
    case PublicationStage::kUpload: return "upload";
    case PublicationStage::kRecordFileData: return "record file data";
    case PublicationStage::kStatus: return "status";
  }
  // Reached by a value with no case above. Having no default label lets a compiler warn about an
  // enumerator left out.
  return "?";
}

PublicationOutcome ResultPublication::Run() {
  // The order carries meaning: files are uploaded before the record's data names them, and the
  // task is reported successful last, after both.
  for (Stage stage :
       {&ResultPublication::SpeakersStage, &ResultPublication::UsersStage, &ResultPublication::EmotionsStage,
        &ResultPublication::RecordFileStage, &ResultPublication::InspectionStage, &ResultPublication::DocumentStage,
        &ResultPublication::EncryptionStage, &ResultPublication::UploadStage, &ResultPublication::RecordFileDataStage,
        &ResultPublication::StatusStage})
    if (Ended ended = (this->*stage)()) return *ended;
  return PublicationOutcome::kPublished;
}

std::string ResultPublication::LocalPath(const ResultFile& f) const { return JoinPath({in_.local_dir, f.name}); }

// The distinct speakers of the speakers file beside the record. Without it
// the entries keep their places with empty users.
ResultPublication::Ended ResultPublication::SpeakersStage() {
  if (!ch_.Entries()) return {};
  auto ids = GetSpeakersJSON(*d_.repo, d_.deadlines->Store(), in_.task, ch_.SpeakersFallback());
  // Not fatal: `speaker_ids_` stays empty and the next stage still runs.
  if (!ids) {
    ch_.StepLine(fmt::format("download record with err: {}", ids.error().message()));
    return {};
  }
  speaker_ids_ = std::move(*ids);
  if (!speaker_ids_.empty()) d_.log->Info(fmt::format("[{}]", fmt::join(speaker_ids_, " ")));
  return {};
}

ResultPublication::Ended ResultPublication::UsersStage() {
  if (!ch_.Entries()) return {};
  users_ = ResolveUsers(*d_.capi, *d_.deadlines, speaker_ids_, [this](const std::string& l) { ch_.StepLine(l); });
  ApplySpeakers(*ch_.Entries(), users_);
  return {};
}

ResultPublication::Ended ResultPublication::EmotionsStage() {
  if (!ch_.Entries()) return {};
  // Each report's failure is logged by the step and not tried again.
  Error once = ch_.Once("emotions", [this] {
    ReportEmotions(*d_.orvo, *d_.deadlines, *ch_.Entries(), ch_.Emotions(),
                   [this](const std::string& l) { ch_.StepLine(l); });
    // Reports success whatever became of the single reports, so the line after the call logs only
    // an error that Once itself returns.
    return Error();
  });
  if (once) ch_.StepLine(fmt::format("emotions: {}", once.message()));
  return {};
}

ResultPublication::Ended ResultPublication::RecordFileStage() {
  auto file = d_.orvo->GetRecordFileDataByRecordID(d_.deadlines->Peer(kVideoApiPeer), in_.record_id);
  // Ends the run, unlike a failure in the stages before, because the upload and the data update
  // both need this record.
  if (!file) return ch_.Failed(PublicationStage::kRecordFile, "", file.error());
  file_ = std::move(*file);
  return {};
}

ResultPublication::Ended ResultPublication::InspectionStage() {
  ch_.Inspect();
  return {};
}

// Runs one step on every file still to be published: an optional file
// that fails is left out, a required one ends the run.
ResultPublication::Ended ResultPublication::EachFile(PublicationStage stage,
                                                     const std::function<Error(const ResultFile&)>& step) {
  // The index moves only on success, since erasing brings the next file to the same place. With A,
  // B and C, where B is optional and fails at index 1, C moves to index 1 and is tried next; later
  // stages then see A and C.
  for (std::size_t i = 0; i < files_.size();) {
    Error e = step(files_[i]);
    if (!e) {
      ++i;
      continue;
    }
    if (!files_[i].optional) return ch_.Failed(stage, files_[i].name, e);
    // Logs the name without its last extension: "a.vtt" appears as "a". A name without a dot is
    // logged whole, as npos takes the full length.
    ch_.StepLine(fmt::format("Failed to create {}: {}", files_[i].name.substr(0, files_[i].name.rfind('.')),
                             e.message()));
    files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return {};
}

ResultPublication::Ended ResultPublication::DocumentStage() {
  files_ = ch_.Documents();
  return EachFile(PublicationStage::kDocument,
                  [this](const ResultFile& f) { return WriteNewFile(LocalPath(f), f.content); });
}

ResultPublication::Ended ResultPublication::EncryptionStage() {
  // Without a key the files go on as written. With one, the step gets the same local paths that
  // the upload reads, so it has to run after writing and before uploading.
  if (!in_.encrypt_with) return {};
  return EachFile(PublicationStage::kEncryption, [this](const ResultFile& f) {
    return EncryptAdditionalFile(in_.encrypt_with->first, in_.encrypt_with->second, LocalPath(f));
  });
}

// Into the store the record's file data names, beside the record.
ResultPublication::Ended ResultPublication::UploadStage() {
  Error unread;
  const std::string store = file_.GetFileData(unread).s3_id;
  // A partly read record is only logged; the upload goes on with whatever store id was obtained.
  if (unread)
    ch_.StepLine(fmt::format("record file data of record {} read in part: {}", in_.record_id.str(), unread.message()));
  return EachFile(PublicationStage::kUpload, [&](const ResultFile& f) {
    // The key contains the file's name, so each file's upload is tracked separately.
    return ch_.Once("upload-" + f.name, [&] {
      return d_.repo->UploadFileByPathByS3ID(d_.deadlines->Store(), JoinPath({in_.store_dir, f.name}), LocalPath(f),
                                             store);
    });
  });
}

ResultPublication::Ended ResultPublication::RecordFileDataStage() {
  std::vector<std::string> names;
  // Taken from what is left in `files_`, so an optional file dropped earlier is not named in the
  // record's data.
  for (const auto& f : files_) names.push_back(f.name);
  const RecordFileData published = ch_.Published(in_.store_dir, names);
  if (Error e = ch_.Once("record-file-data", [&] {
        return d_.orvo->UpdateRecordFileData(d_.deadlines->Peer(kVideoApiPeer), file_.id, published.Marshal());
      }))
    return ch_.Failed(PublicationStage::kRecordFileData, "", e);
  return {};
}

ResultPublication::Ended ResultPublication::StatusStage() {
  // Called directly and not through Once, so each run that gets this far reports the success
  // itself.
  if (Error e = d_.tasks->UpdateTaskStatusToSuccess(d_.deadlines->Peer(kTaskServicePeer), in_.task.id))
    return ch_.Failed(PublicationStage::kStatus, "", e);
  return {};
}

}  // namespace castrel
