// The consumer of recognition results on Kafka: one worker per configured
// topic of the connection "main" with a reader group, each committing a
// message before handling it (so every committed message is handled once,
// whatever its handling gives) and publishing the WEBVTT track, the
// subtitles document and the summary beside the record, then setting the
// task's final status.
//
// A message is journaled (ResultJournal) before its commit and leaves the
// journal once its task has its final status, so a worker that dies in
// between finishes it at its next start (Fetch), with each step that may not
// be repeated done once. A message that cannot be journaled is not committed:
// the reader goes back to it and it is read again.
//
// A result is accepted only for a subtitles or summary task (the kinds that
// write recognition requests) that is not final (neither "job_success" nor
// "job_error": the subtitle task reads "job_processing" from its announcement
// until its result) and whose record is the one its metadata publishes to;
// any other is refused: logged, counted, consumed and written nowhere.
// When the task service cannot be asked for the task, or cannot take its
// final status, the entry stays journaled and is tried again with backoff
// (1 s doubling to 1 min) until `retry_for` has passed since it was journaled,
// across restarts; then it is given up, logged and counted.
//
// Every peer and store call of a message's handling has a deadline
// (CallDeadlines). At shutdown BeginStop ends the fetching: a message fetched
// from then on is not committed (it stays for the next consumer), and the
// message being handled gets the shutdown grace; one whose result cannot be
// finished in it has its task set to error "worker stopped".
//
// Ownership: the consumer owns its readers and workers; Stop (or the
// destructor) ends the workers and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "kafka/kafka.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "results/backend_deps.h"
#include "results/call_deadlines.h"
#include "results/formats.h"
#include "recognition/kafka/result_journal.h"

namespace castrel {

// Bounds each fetch, so the stop is seen at least this often.
inline constexpr std::chrono::milliseconds kResultFetchWait{1000};

// The ports and deadlines every back end is built over, and the consumer's
// own bounds.
struct ResultsConsumerDeps : BackendDeps {
  std::chrono::milliseconds fetch_wait = kResultFetchWait;
  // How long a result is tried again while its task status cannot be set,
  // and while its task still reads as its announcement left it (see
  // ResultsConsumer).
  std::chrono::seconds retry_for = std::chrono::hours(1);
  std::chrono::seconds announced_grace{60};
};

class ResultsConsumer {
 public:
  // A result for a task that reads "job_success" is taken for an answer that
  // came before its announcement's report was followed by "job_processing",
  // and tried again, for `announced_grace` after it was journaled; later it
  // is a result for a final task.
  enum class Handling { kDone, kRetry };

  // Makes one group reader per topic with a group name; the first that
  // cannot be made is logged "Can't init kafka <key>: <error>" and returned.
  // Nothing consumes until Fetch.
  static Result<std::unique_ptr<ResultsConsumer>> New(ResultsConsumerDeps deps);
  ~ResultsConsumer();

  // Takes the results a stopped worker left journaled, then starts one
  // thread finishing them and one worker per reader, each calling
  // ProceedSubtitles until Stop. Entries not reached before a stop stay
  // journaled.
  void Fetch();
  void BeginStop();
  void Stop();
  // No result is being handled now.
  bool Idle() const { return handling_.load() == 0; }
  // Partitions the readers were given so far (a new group starts at the
  // newest offset, so only what follows an assignment is consumed).
  int AssignedPartitions();

  // Fetches, commits and handles one message of `reader`.
  void ProceedSubtitles(const Context& ctx, kafka::Reader& reader);
  // Handles one committed message, journaled as `entry`, and removes it from
  // the journal when done; kRetry: the entry stays, to be tried again.
  Handling Handle(const ResultJournal::Entry& entry);

 private:
  explicit ResultsConsumer(ResultsConsumerDeps deps);
  enum class Published {
    kDone,     // the task has its final status, or the result was refused
    kNotSet,   // the task service did not take the lookup or the status
    kTooEarly, // the task still reads as its announcement left it
  };
  // Publishes the result of the task `task_id`.
  Published Publish(const Uuid& task_id, const ResultJournal::Entry& entry);
  void Refuse(const Uuid& task_id, std::string_view reason, const std::string& detail) const;
  // The thread that tries journaled results again: those a stopped worker
  // left first, then each that Later gives it when due.
  void Retries(std::vector<ResultJournal::Entry> left);
  void Later(ResultJournal::Entry entry, std::chrono::steady_clock::duration delay);
  // A step of the publication that may not be repeated: runs `step` unless
  // the journal says an earlier run of the entry did it, and notes it done
  // when it gives no error.
  Error Once(const ResultJournal::Entry& entry, std::string_view name, const std::function<Error()>& step);
  // A new private directory for one message's files,
  // <working_directory>/records/result-XXXXXX.
  Result<std::string> MessageDirectory() const;
  std::string RecordsRoot() const;  // <working_directory>/records

  ResultsConsumerDeps d_;
  std::shared_ptr<const Logger> log_;  // "speech to text kafka adapter"
  std::vector<std::unique_ptr<kafka::Reader>> readers_;
  // reader.handleTimeout of each topic read, by topic name: the bound of
  // one result's handling. Set by New, read-only after.
  std::map<std::string, std::chrono::nanoseconds, std::less<>> handle_timeouts_;
  ResultJournal journal_;
  // Where the entries a stopped worker left were read (topic, partition,
  // offset); set by Fetch before the workers start, read-only after.
  std::set<std::tuple<std::string, std::int32_t, std::int64_t>> resumed_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handling_{0};  // results inside Handle
  struct Retry {
    ResultJournal::Entry entry;
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::duration delay;
  };
  std::mutex retry_mu_;
  std::condition_variable retry_cv_;  // a new retry, or the stop
  std::vector<Retry> retries_;        // guarded by retry_mu_
  std::vector<std::thread> workers_;  // one per reader and the journal's; joined by Stop
};

}  // namespace castrel
