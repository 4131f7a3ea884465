// The kelvo channel: the start of a package's recognition and the state
// query the result checker makes, over the Kelvo port. The result itself is
// collected by the checker from the "speech-to-text" store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "domain/records.h"
#include "ops/logging/logger.h"
#include "ports/ports.h"
#include "results/call_deadlines.h"

namespace castrel {

// What a result checker is started with, fixed at start.
struct KelvoCheck {
  Time deadline;           // now + task_expiration_time
  std::string result_key;  // <sfp_request_id>/asr.json
  std::string store_dir;   // the record's store directory
  Uuid record_id;          // of the task's metadata
  CustomTask task;         // a copy
};

struct KelvoDeps {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<S3Repository> repo;
  std::shared_ptr<OrvoAPI> orvo;
  std::shared_ptr<TaskService> tasks;
  std::shared_ptr<const Logger> logger;  // the service logger
  // Starts the result checker in a worker of its own; must not block.
  std::function<void(KelvoCheck)> start_checker;
  std::shared_ptr<KelvoAPI> api;
  // Deadlines of the peer and store calls; kelvo's own calls end when the
  // shutdown grace is over.
  std::shared_ptr<const CallDeadlines> deadlines;
};

struct KelvoState {
  std::string request_id, status, error;
};

class KelvoClient {
 public:
  explicit KelvoClient(KelvoDeps deps);

  // Asks kelvo to recognise the task's package ("S2T" or "SUMMARY") and
  // starts the result checker. A subtitles package whose result already
  // exists only gets its checker. Every call ends by `ctx`'s deadline (the
  // task's) and the calls' bound (CallDeadlines); the stop abandons kelvo's.
  Error Start(const Context& ctx, const std::string& store_dir, const std::string& step, const CustomTask& task);

  // One state query. A transport or decoding failure sets the task to error
  // and returns what was decoded, with the status update's error.
  std::pair<KelvoState, Error> State(const std::string& step, const CustomTask& task);

 private:
  void StartChecker(const std::string& result_key, const std::string& store_dir, const Uuid& record_id,
                    const CustomTask& task);

  KelvoDeps d_;
  std::shared_ptr<const Logger> log_;
};

}  // namespace castrel
