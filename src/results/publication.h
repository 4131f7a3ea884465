// The publication of one recognition result beside its record, shared by the
// kelvo result checker and the Kafka results consumer. A run goes through
// named stages in this order, and the first that fails ends it:
//
//   speakers → users → emotions → record file → inspection → document →
//   encryption → upload → record file data → status
//
// speakers, users and emotions resolve the recognised entries' speakers to
// users and report their emotions (their failures are logged and never end
// the run); record file reads the record's file entry (the store the files
// go to); inspection submits the result to DLP by the channel's rule (see
// ResultChannel::Inspect; its failure never ends the run); document writes
// the channel's files into the run's directory; encryption encrypts them in
// place when the record's keychain is given; upload puts them beside the
// record; record file data points the record at them; status sets the task
// successful. The file data is written before the status, so a successful
// task always has its result in place.
//
// Each channel gives only what differs (ResultChannel): its entries and
// documents, its DLP rule, the words of its log lines, and what a failed
// stage means for the task: the checker tries the whole result again next
// cycle, the consumer, whose message is committed and never comes again,
// sets the task's error. Every failure is logged by the channel.
//
// Every peer and store call takes its deadline from CallDeadlines. The run's
// directory is made and removed by its caller.
//
// Thread-safety: a run, and the channel it was given, belong to the one
// thread that calls Run; the channel is called only from inside Run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "results/call_deadlines.h"
#include "results/formats.h"
#include "results/results.h"

namespace castrel {

enum class PublicationStage {
  kSpeakers,
  kUsers,
  kEmotions,
  kRecordFile,
  kInspection,
  kDocument,
  kEncryption,
  kUpload,
  kRecordFileData,
  kStatus,
};
std::string_view StageName(PublicationStage stage);

enum class PublicationOutcome {
  kPublished,      // the files are in place and the task is successful
  kNotPublished,   // nothing reported: the caller may try again
  kErrorReported,  // the task's status says the failure
};

// One file published beside the record: the local name in the run's
// directory and the last element of its object key.
struct ResultFile {
  std::string name;
  std::string content;
  // Its failure is logged and leaves it out of the record file data
  // instead of ending the run.
  bool optional = false;
};

class ResultChannel {
 public:
  virtual ~ResultChannel() = default;
  // The entries whose speakers are resolved and whose emotions are
  // reported; null when the result has none (a summary).
  virtual std::vector<RecognitionEntry>* Entries() = 0;
  // Whether the speakers file is also looked for in the conference store's
  // fallback.
  virtual bool SpeakersFallback() const = 0;
  virtual EmotionReports Emotions() const = 0;
  // The inspection stage, once the entries carry their users: submits to
  // DLP what the channel's rule says (results/dlp.h), when inspection is on.
  // A failure is logged here and never ends the run.
  virtual void Inspect() = 0;
  // The files to publish, made once the entries carry their users.
  virtual std::vector<ResultFile> Documents() = 0;
  // What the record file data says of the files that were published.
  virtual RecordFileData Published(const std::string& store_dir, const std::vector<std::string>& names) const = 0;
  // A line of the speakers, users or emotions stages, or of an optional
  // file left out.
  virtual void StepLine(const std::string& line) = 0;
  // A stage that failed (`subject`: the file it was at, if any): logged in
  // the channel's words, and what becomes of the result: kNotPublished or
  // kErrorReported.
  virtual PublicationOutcome Failed(PublicationStage stage, const std::string& subject, const Error& err) = 0;
  // A step its peer would see twice if a later run of the same result
  // repeated it (the emotion reports, the DLP submission, each upload, the
  // record file data): runs `run` unless the channel knows an earlier run
  // did it. `step` is a short name without spaces or slashes.
  virtual Error Once(std::string_view step, const std::function<Error()>& run) { return run(); }
};

struct PublicationDeps {
  S3Repository* repo = nullptr;
  OrvoAPI* orvo = nullptr;
  TaskService* tasks = nullptr;
  ApiClientsAPI* capi = nullptr;
  const CallDeadlines* deadlines = nullptr;
  std::shared_ptr<const Logger> log;  // the channel's logger, for the run's own information lines
};

struct PublicationInput {
  CustomTask task;
  Uuid record_id;
  std::string store_dir;  // the record's directory in its store
  std::string local_dir;  // an empty directory the caller owns
  // The record's source keychain, as hex, when the files are published
  // encrypted.
  std::optional<std::pair<std::string, std::string>> encrypt_with;
};

class ResultPublication {
 public:
  ResultPublication(const PublicationDeps& d, PublicationInput in, ResultChannel& channel)
      : d_(d), in_(std::move(in)), ch_(channel) {}

  PublicationOutcome Run();

 private:
  // A stage's word: empty to go on with the next, else how the run ended.
  using Ended = std::optional<PublicationOutcome>;
  using Stage = Ended (ResultPublication::*)();
  Ended SpeakersStage();
  Ended UsersStage();
  Ended EmotionsStage();
  Ended RecordFileStage();
  Ended InspectionStage();
  Ended DocumentStage();
  Ended EncryptionStage();
  Ended UploadStage();
  Ended RecordFileDataStage();
  Ended StatusStage();

  std::string LocalPath(const ResultFile& f) const;
  Ended EachFile(PublicationStage stage, const std::function<Error(const ResultFile&)>& step);

  const PublicationDeps d_;
  PublicationInput in_;
  ResultChannel& ch_;

  std::vector<std::string> speaker_ids_;
  std::map<std::string, User> users_;
  RecordFile file_;
  std::vector<ResultFile> files_;  // those still to be published
};

}  // namespace castrel
