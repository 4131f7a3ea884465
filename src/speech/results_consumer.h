// The consumer of recognition results on Kafka: one worker per configured
// topic of the connection "main" with a reader group, each committing a
// message before handling it (so every committed message is handled once,
// whatever its handling gives) and publishing the WEBVTT track, the
// subtitles document and the summary beside the record, then setting the
// task's final status.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "kafka/kafka.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "speech/call_deadlines.h"
#include "speech/formats.h"

namespace castrel {

struct ResultsConsumerDeps {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<TaskService> tasks;
  std::shared_ptr<OrvoAPI> orvo;
  std::shared_ptr<ApiClientsAPI> capi;
  std::shared_ptr<S3Repository> repo;
  std::shared_ptr<Conference> conference;  // may be absent
  std::shared_ptr<DlpAdapter> dlp;
  std::shared_ptr<const Logger> logger;  // the service logger
  // Bounds each fetch, so Stop is seen at least this often.
  std::chrono::milliseconds fetch_wait{1000};
  // Shared with the result checkers; made from `cfg` when absent.
  std::shared_ptr<CallDeadlines> deadlines = nullptr;
};

class ResultsConsumer {
 public:
  // Makes one group reader per topic with a group name; the first that
  // cannot be made is logged "Can't init kafka <key>: <error>" and returned.
  // Nothing consumes until Fetch.
  static Result<std::unique_ptr<ResultsConsumer>> New(ResultsConsumerDeps deps);
  ~ResultsConsumer();

  // Starts one worker per reader, each calling ProceedSubtitles until Stop.
  void Fetch();
  void BeginStop();
  void Stop();
  // Partitions the readers were given so far (a new group starts at the
  // newest offset, so only what follows an assignment is consumed).
  int AssignedPartitions();

  // Fetches, commits and handles one message of `reader`.
  void ProceedSubtitles(const Context& ctx, kafka::Reader& reader);
  // Handles one committed message.
  void Handle(const kafka::Message& m);


 private:
  explicit ResultsConsumer(ResultsConsumerDeps deps);
  // Publishes the result of the task `task_id`; true when the task's final
  // status was set.
  bool Publish(const Uuid& task_id, const kafka::Message& m);
  // A new private directory for one message's files,
  // <working_directory>/records/result-XXXXXX.
  Result<std::string> MessageDirectory() const;

  ResultsConsumerDeps d_;
  std::shared_ptr<const Logger> log_;  // "speech to text kafka adapter"
  std::vector<std::unique_ptr<kafka::Reader>> readers_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;  // one per reader; joined by Stop
};

}  // namespace castrel
