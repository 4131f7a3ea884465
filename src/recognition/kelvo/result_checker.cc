#include "recognition/kelvo/result_checker.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "ops/metrics/result_metrics.h"
#include "results/dlp.h"
#include "results/formats.h"
#include "results/publication.h"
#include "results/results.h"

namespace castrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The hourly state query: cycles 359, 719, … with the usual period.
constexpr long long kStateQueryEvery = 360;
constexpr std::size_t kMaxJournalEntry = 1 << 20;
// Submissions waiting for a DLP thread; beyond this the adapter is not
// keeping up and holding more would only grow memory.
constexpr std::size_t kMaxQueuedSubmissions = 64;

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }
// Journal times are clock readings, well inside a 64-bit nanosecond count.
long long Nanos(Time t) { return static_cast<long long>(t.time_since_epoch().count()); }
Time FromNanos(long long n) { return Time(std::chrono::nanoseconds(n)); }
// A task's own times come from its peer and may lie in any year, so they are
// kept as text; journals written as nanosecond counts still read.
Time TaskTime(const json& v) {
  if (v.is_number_integer()) return FromNanos(v.get<long long>());
  return ParseTime(v.get<std::string>()).value_or(ZeroTime());
}

json TaskJson(const CustomTask& t) {
  return {{"id", t.id.str()},
          {"initiator_user_id", t.initiator_user_id.str()},
          {"record_id", t.record_id.str()},
          {"tenant_organization_id", t.tenant_organization_id.str()},
          {"is_on_cloud", t.is_on_cloud},
          {"status", t.status},
          {"task_type", t.task_type},
          {"metadata", t.metadata},
          {"created_at", FormatTime(t.created_at)},
          {"updated_at", FormatTime(t.updated_at)}};
}

Uuid UuidOf(const json& j, const char* key) { return Uuid::Parse(j.at(key).get<std::string>()).value_or(Uuid{}); }

CustomTask TaskOf(const json& j) {
  CustomTask t;
  t.id = UuidOf(j, "id");
  t.initiator_user_id = UuidOf(j, "initiator_user_id");
  t.record_id = UuidOf(j, "record_id");
  t.tenant_organization_id = UuidOf(j, "tenant_organization_id");
  t.is_on_cloud = j.at("is_on_cloud").get<bool>();
  t.status = j.at("status").get<std::string>();
  t.task_type = j.at("task_type").get<std::string>();
  t.metadata = j.at("metadata").get<std::string>();
  t.created_at = TaskTime(j.at("created_at"));
  t.updated_at = TaskTime(j.at("updated_at"));
  return t;
}

// The kelvo channel: one document, the subtitles with their speakers'
// users or the summary as kelvo stored it, published beside the record. Its
// DLP rule submits the result as fetched (InspectFetchedResult), aside and
// first, so a result that does not parse, or whose record file cannot be
// read, is inspected all the same. A stage that fails is tried again,
// whole, in the next cycle.
class KelvoChannel final : public ResultChannel {
 public:
  // `emotions_done`: true once this checker's emotions were reported; set
  // (and journaled by `journal`) when they are, so a cycle run again, or a
  // restart, does not report them twice. `submit_fetched` hands the fetched
  // text to the DLP submissions.
  KelvoChannel(const Logger& log, const KelvoCheck& check, bool summary, std::string fetched, bool& emotions_done,
               std::function<void()> journal, std::function<void(const std::string&)> submit_fetched)
      : log_(log),
        check_(check),
        summary_(summary),
        fetched_(std::move(fetched)),
        emotions_done_(emotions_done),
        journal_(std::move(journal)),
        submit_fetched_(std::move(submit_fetched)) {}

  void InspectFetchedResult() override { submit_fetched_(fetched_); }
  // A summary is published as fetched; subtitles are parsed.
  Error ParseEntries() override {
    if (summary_) return Error();
    auto parsed = ParseKelvoJSON(fetched_);
    if (!parsed) return parsed.error();
    doc_ = std::move(*parsed);
    return Error();
  }
  std::vector<RecognitionEntry>* Entries() override { return doc_ && doc_->data ? &*doc_->data : nullptr; }
  bool SpeakersFallback() const override { return true; }
  EmotionReports Emotions() const override { return {check_.record_id.str(), check_.task.created_at, true}; }
  std::vector<ResultFile> Documents() override {
    if (summary_) return {{"summary.json", fetched_}};
    return {{"subtitles.json", MarshalKelvoJSON(*doc_)}};
  }
  RecordFileData Published(const std::string& store_dir, const std::vector<std::string>&) const override {
    RecordFileData p;
    if (summary_) {
      p.summary = JoinPath({store_dir, "summary.json"});
    } else {
      p.subtitles = JoinPath({store_dir, "asr.wav.vtt"});
      p.subtitles_json = JoinPath({store_dir, "subtitles.json"});
    }
    return p;
  }
  void StepLine(const std::string& line) override { log_.Error(line); }
  PublicationOutcome Failed(PublicationStage stage, const std::string&, const Error& err) override {
    switch (stage) {
      case PublicationStage::kEntries:
        log_.Error(fmt::format("Error unmarshal jsonSrt:{}", err.message()));
        break;
      case PublicationStage::kRecordFile:
        log_.Error(fmt::format("Failed to get GetRecordFileDataByRecordID:{}", err.message()));
        break;
      case PublicationStage::kEncryption:
        log_.Error(fmt::format("Failed to encrypt json file: {}", err.message()));
        break;
      case PublicationStage::kUpload:
        log_.Error(fmt::format("Failed to save saveConvertedFilesToS3:{}", err.message()));
        break;
      case PublicationStage::kRecordFileData:
        log_.Error(fmt::format("Failed to UpdateRecordFileData {} s3 path :{}", summary_ ? "summary" : "subtitles",
                               err.message()));
        break;
      case PublicationStage::kStatus:
        log_.Error(fmt::format("failure to update success Subtitle task status error, when taskid: {} and with err:{}",
                               check_.task.id.str(), err.message()));
        break;
      default:
        log_.Error(fmt::format("{}: {}", StageName(stage), err.message()));
    }
    return PublicationOutcome::kNotPublished;
  }
  // Only the emotions are kept from a repeat: the other steps put the same
  // bytes under the same keys, or the same file data, again.
  Error Once(std::string_view step, const std::function<Error()>& run) override {
    if (step != "emotions") return run();
    if (emotions_done_) return Error();
    Error e = run();
    if (!e) {
      emotions_done_ = true;
      journal_();
    }
    return e;
  }

 private:
  const Logger& log_;
  const KelvoCheck& check_;
  const bool summary_;
  const std::string fetched_;  // the result as read from the store
  std::optional<KelvoJSONFormat> doc_;  // the parsed subtitles, from the entries stage on
  bool& emotions_done_;
  std::function<void()> journal_;
  std::function<void(const std::string&)> submit_fetched_;
};

}  // namespace

struct ResultCheckers::Checker {
  // Names its journal entry and its work directory: two starts of one task
  // are two checkers, neither touching the other's state.
  std::string id;
  KelvoCheck check;
  Time started;
  long long cycle = 0;
  bool summary = false;            // a summary task's checker
  // The task was set to processing after its announcement (journaled): from
  // then on a task that reads final was finished elsewhere.
  bool marked_processing = false;
  bool cut_short = false;          // a failure of the shutdown's making: keep the journal
  // The result's emotions were reported: a cycle that failed after them and
  // runs again (or a restart) must not report them twice. Journaled.
  bool emotions_reported = false;
};

std::string ResultCheckers::JournalDir(const Application& app) {
  return JoinPath({app.working_directory.empty() ? "." : app.working_directory, "checkers"});
}

ResultCheckers::ResultCheckers(ResultCheckerDeps deps)
    : d_(std::move(deps)),
      log_(d_.ports.logger->Named("checkSubtitles")),
      period_(d_.ports.cfg->application.subtitles_check_period),
      journal_dir_(JournalDir(d_.ports.cfg->application)),
      scheduler_(d_.runners) {
  if (!d_.deadlines) d_.deadlines = std::make_shared<CallDeadlines>(*d_.ports.cfg);
  if (period_ <= std::chrono::nanoseconds::zero()) period_ = std::chrono::seconds(10);
}

ResultCheckers::~ResultCheckers() { Stop(); }

void ResultCheckers::BeginStop() {
  scheduler_.BeginStop();
  submissions_.BeginStop();
}

void ResultCheckers::Stop() {
  scheduler_.Stop();
  submissions_.Stop();
  // Work under way is gone with the scheduler; the journal stays while it
  // holds a pending checker, and is removed when it holds none.
  std::error_code ec;
  fs::remove_all(JoinPath({journal_dir_, "work"}), ec);
  fs::remove(journal_dir_, ec);  // only when empty
}

Result<std::shared_ptr<ResultCheckers>> ResultCheckers::Start(ResultCheckerDeps deps) {
  auto made = Make(std::move(deps));
  if (made) (*made)->Resume();
  return made;
}

Result<std::shared_ptr<ResultCheckers>> ResultCheckers::Make(ResultCheckerDeps deps) {
  std::shared_ptr<ResultCheckers> self(new ResultCheckers(std::move(deps)));
  KelvoDeps kd{.cfg = self->d_.ports.cfg,
               .repo = self->d_.ports.repo,
               .orvo = self->d_.ports.orvo,
               .tasks = self->d_.ports.tasks,
               .logger = self->d_.ports.logger,
               .start_checker = [raw = self.get()](KelvoCheck c) { raw->Add(c); },
               .api = self->d_.kelvo,
               .deadlines = self->d_.deadlines};
  self->kelvo_ = std::make_unique<KelvoClient>(std::move(kd));

  if (Error e = MakeDirectories(self->journal_dir_)) return Fail(e);
  std::error_code ec;
  fs::remove_all(JoinPath({self->journal_dir_, "work"}), ec);
  return self;
}

void ResultCheckers::Resume() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(journal_dir_, ec)) {
    const std::string path = entry.path().string();
    if (entry.path().extension() == ".tmp") {
      fs::remove(path, ec);  // an entry a stopped worker did not finish writing
      continue;
    }
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    auto text = ReadSmallFile(path, kMaxJournalEntry);
    auto c = std::make_shared<Checker>();
    try {
      if (!text) throw std::runtime_error(text.error().message());
      auto parsed = ParseJson(*text);
      if (!parsed) throw std::runtime_error(parsed.error().message());
      const json& j = *parsed;
      c->check = KelvoCheck{FromNanos(j.at("deadline").get<long long>()), j.at("result_key").get<std::string>(),
                            j.at("store_dir").get<std::string>(), UuidOf(j, "record_id"), TaskOf(j.at("task"))};
      c->started = FromNanos(j.at("started").get<long long>());
      c->emotions_reported = j.value("emotions_reported", false);
      c->marked_processing = j.value("marked_processing", false);
    } catch (const std::exception& e) {
      log_->Error(fmt::format("dropping unreadable checker journal entry {}: {}", path, e.what()));
      fs::remove(path, ec);
      continue;
    }
    c->id = entry.path().stem().string();
    c->summary = c->check.task.task_type == kConvertSubtitlesSummarizationTask;
    // The cycle count goes on from where the stopped worker was, so the
    // hourly state query keeps its rhythm.
    c->cycle = std::max<long long>(0, (Now() - c->started) / period_);
    log_->Info(fmt::format("resuming the result checker of task {}", c->check.task.id.str()));
    Schedule(std::move(c), {});
  }
}

std::string ResultCheckers::JournalPath(const Checker& c) const { return JoinPath({journal_dir_, c.id + ".json"}); }

std::string ResultCheckers::WorkDir(const Checker& c) const { return JoinPath({journal_dir_, "work", c.id}); }

Error ResultCheckers::Journal(const Checker& c) {
  const json j = {{"deadline", Nanos(c.check.deadline)}, {"started", Nanos(c.started)},
                  {"result_key", c.check.result_key},   {"store_dir", c.check.store_dir},
                  {"record_id", c.check.record_id.str()}, {"task", TaskJson(c.check.task)},
                  {"emotions_reported", c.emotions_reported}, {"marked_processing", c.marked_processing}};
  // Written aside and renamed (also over an earlier version of the entry),
  // so a crash never leaves half an entry.
  return ReplaceFile(JournalPath(c), j.dump());
}

void ResultCheckers::Add(const KelvoCheck& check) {
  auto c = std::make_shared<Checker>();
  c->id = check.task.id.str() + "." + Uuid::NewRandom().str();
  c->check = check;
  c->started = Now();
  c->summary = check.task.task_type == kConvertSubtitlesSummarizationTask;
  if (Error e = Journal(*c))
    log_->Error(fmt::format("checker of task {} is not journaled and would not survive a restart: {}",
                            check.task.id.str(), e.message()));
  std::lock_guard lock(held_mu_);
  held_.emplace(check.task.id.str(), std::move(c));
}

void ResultCheckers::Release(const Uuid& task_id, bool task_succeeded) {
  std::shared_ptr<Checker> c;
  {
    std::lock_guard lock(held_mu_);
    auto it = held_.find(task_id.str());
    if (it == held_.end()) return;
    c = std::move(it->second);
    held_.erase(it);
  }
  if (task_succeeded) Schedule(std::move(c), {});
  else End(*c);
}

void ResultCheckers::Schedule(std::shared_ptr<Checker> c, TimerScheduler::Clock::duration delay) {
  ++pending_;
  if (!scheduler_.After(delay, [this, c = std::move(c)] {
        TaskLogScope task_log(TaskLog::Of(c->check.task.id, c->check.record_id));
        --pending_;
        if (Cycle(*c)) {
          ++c->cycle;
          Schedule(c, period_);
        } else if (!c->cut_short) {
          End(*c);
        }
      }))
    --pending_;  // stopping: the journal keeps it for the next run
}

void ResultCheckers::End(const Checker& c) {
  std::error_code ec;
  fs::remove(JournalPath(c), ec);
  fs::remove_all(WorkDir(c), ec);
}

void ResultCheckers::SetError(Checker& c, const std::string& text, const char* what) {
  const CustomTask& task = c.check.task;
  const CallDeadlines& dl = *d_.deadlines;
  if (dl.Stopping()) {
    // Likely the shutdown's own doing: the next start decides again.
    log_->Info(fmt::format("task {}: {} left to the next start: {}", task.id.str(), what, text));
    c.cut_short = true;
    return;
  }
  if (Error e = d_.ports.tasks->UpdateTaskStatusToError(dl.Peer(kTaskServicePeer), task.id, text))
    log_->Error(fmt::format("failure to update {} task status error, when taskid: {} and with err:{}", what,
                            task.id.str(), e.message()));
}

bool ResultCheckers::StillWanted(Checker& c) {
  const CustomTask& task = c.check.task;
  const CallDeadlines& dl = *d_.deadlines;
  // Once, first thing: the start task's success has been reported by now
  // (see Release), so the task reads "processing" from here until the
  // checker's outcome. A failed call is tried again next cycle.
  if (!c.marked_processing) {
    Error e = d_.ports.tasks->UpdateTaskStatusToProcessing(dl.Peer(kTaskServicePeer), task.id);
    if (e)
      log_->Error(fmt::format("failure to update processing Subtitle task status, when taskid: {} and with err:{}",
                              task.id.str(), e.message()));
    c.marked_processing = !e;
    if (c.marked_processing) {
      if (Error j = Journal(c))
        log_->Error(fmt::format("task {}: processing mark not journaled: {}", task.id.str(), j.message()));
    }
  }
  if (c.check.deadline < Now()) {
    SetError(c, "checking time is expired", "expired Subtitle ");
    return false;
  }
  if ((c.cycle + 1) % kStateQueryEvery == 0) {
    auto [state, err] = kelvo_->State(c.summary ? "SUMMARY" : "S2T", task);
    if (state.status == "FAILED" || state.status == "UNKNOWN") {
      log_->Error(fmt::format("Error requesting kelvo: {{{} {} {}}}", state.request_id, state.status, state.error));
      SetError(c, state.error, "kelvo failed Subtitle");
      return false;
    }
  }
  return true;
}

// On the submission threads, so neither this checker nor any other waits
// for it; the submission holds the ports it uses.
void ResultCheckers::SubmitToDlp(const Checker& c, const std::string& text, const std::string& owner) {
  if (!d_.ports.cfg->application.speech_to_text_dlp_inspection_enabled) return;
  if (submissions_.pending() >= kMaxQueuedSubmissions) {
    log_->Error(fmt::format("DLP submission of task {} dropped: {} submissions already wait for the adapter",
                            c.check.task.id.str(), kMaxQueuedSubmissions));
    return;
  }
  submissions_.After({}, [d = d_, text, owner] {
    InspectFetchedResult(d.Dlp(d.ports.logger), text, owner);
  });
}

bool ResultCheckers::Cycle(Checker& c) {
  const CustomTask& task = c.check.task;
  const CallDeadlines& dl = *d_.deadlines;
  auto meta = task.ConvertSubtitlesTaskMetadata();
  if (!meta) {
    log_->Error(fmt::format("task {}: {}", task.id.str(), meta.error().message()));
    return false;
  }
  if (!StillWanted(c)) return false;

  // The result object keeps its own key whatever a failed cycle did: only
  // the published file is named after the task's kind.
  const std::string result_key =
      c.summary ? JoinPath({DirPath(c.check.result_key), "summary.json"}) : c.check.result_key;
  auto text = ReadObject(*d_.ports.repo, dl.Store(), result_key, kSpeechStore);
  if (!text) {
    if (text.error().message().find("larger than") != std::string::npos)
      log_->Error(fmt::format("Failed to read from obj: {}", text.error().message()));
    return true;
  }

  // The result is published only for the task as it is now: of a subtitle
  // kind, of the checker's record and not failed meanwhile. Looked up once
  // the processing mark is in.
  if (!c.marked_processing) return true;
  auto live = d_.ports.tasks->GetCustomTaskByID(dl.Peer(kTaskServicePeer), task.id);
  if (!live) {
    log_->Error(fmt::format("task {}: lookup before publication: {}", task.id.str(), live.error().message()));
    return true;
  }
  if (const std::string why = ResultRefusal(*live, c.check.record_id); !why.empty()) {
    log_->Error(fmt::format("result for task {} refused ({}): a {} task, status {:?}, of record {}; it is written "
                            "nowhere and its checker ends",
                            task.id.str(), why, live->task_type, live->status, live->record_id.str()));
    CountResultRefused("kelvo", why);
    return false;
  }

  auto record = d_.ports.orvo->GetRecord(dl.Peer(kVideoApiPeer), c.check.record_id);
  if (!record) {
    log_->Error(fmt::format("GetRecord {}: {}", c.check.record_id.str(), record.error().message()));
    SetError(c, record.error().message(), "record lookup Subtitle");
    return false;
  }
  // The result is published under the record's source keychain. A record
  // without one can never have it encrypted: with encryption on that is a
  // failure to say at once (not a cycle failing until the deadline), with
  // encryption off the record's files are plain and so is its result.
  if (record->source_enc_key.empty() && d_.ports.cfg->application.should_encrypt) {
    const std::string why = fmt::format("record {} has no source keychain: its recognition result cannot be encrypted",
                                        c.check.record_id.str());
    log_->Error(why);
    SetError(c, why, "no keychain Subtitle");
    return false;
  }
  return Publish(c, std::move(*text), *record);
}

bool ResultCheckers::Publish(Checker& c, std::string text, const Record& record) {
  // Fresh for every cycle (made by the publication's document stage, so a
  // directory that cannot be made stops no earlier stage), and gone
  // whichever way the cycle ends.
  const std::string dir = JoinPath({WorkDir(c), "result"});
  std::error_code ec;
  fs::remove_all(dir, ec);
  RemoveTreeOnExit cleanup(dir);
  KelvoChannel channel(
      *log_, c.check, c.summary, std::move(text), c.emotions_reported,
      [&] {
        if (Error e = Journal(c))
          log_->Error(fmt::format("task {}: emotions reported but not journaled: a restart would report them again: {}",
                                  c.check.task.id.str(), e.message()));
      },
      [&](const std::string& fetched) { SubmitToDlp(c, fetched, record.user_id); });
  PublicationInput in{c.check.task, c.check.record_id, c.check.store_dir, dir, std::nullopt};
  if (!record.source_enc_key.empty()) in.encrypt_with.emplace(record.source_enc_key, record.source_enc_iv);
  const PublicationDeps pd = d_.Publication(log_);
  if (ResultPublication(pd, std::move(in), channel).Run() != PublicationOutcome::kPublished) return true;
  log_->Info(fmt::format("Task status SUCCESS: {}", c.check.record_id.str()));
  CountResultPublished("kelvo");
  return false;
}

}  // namespace castrel
