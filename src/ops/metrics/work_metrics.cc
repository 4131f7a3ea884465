/*
 * Keeps the worker's task, media command, storage, peer and build metrics as lazily built
 * process-wide objects, and offers small functions that write to them. Writers and the registry
 * share the same objects, so a value recorded before registration is not lost unless start-up
 * overwrites it. The running-commands gauge is the exception to this push style: it asks for its
 * value through a callback. At start-up, DeclareTaskTypes and RegisterWorkMetrics put zeros in
 * place for series whose labels are known in advance.
 */
#include "ops/metrics/work_metrics.h"

#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace castrel {
namespace {

using Labels = std::vector<std::string>;

std::shared_ptr<metrics::CounterVec> Finished() {
  static auto v = std::make_shared<metrics::CounterVec>("castrel_tasks_finished_total",
                                                        "Tasks finished, by task type and outcome.",
                                                        Labels{"type", "outcome"});
  return v;
}

// Media work takes seconds for a preview and hours for a long recording.
std::shared_ptr<metrics::HistogramVec> TaskDuration() {
  // Bucket bounds in seconds, in ascending order. A 45 s task falls between the bounds 30 and 60;
  // one longer than 28800 s (8 h) lies past the last bound, so its length is no longer resolved.
  static auto v = std::make_shared<metrics::HistogramVec>(
      "castrel_task_duration_seconds", "Time from a task's start to its report, by task type.", Labels{"type"},
      std::vector<double>{1, 5, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600, 7200, 14400, 28800});
  return v;
}

std::shared_ptr<metrics::HistogramVec> CommandDuration() {
  static auto v = std::make_shared<metrics::HistogramVec>(
      "castrel_media_command_duration_seconds", "Wall time of media tool commands, by command kind.",
      Labels{"command"}, std::vector<double>{0.1, 0.5, 1, 5, 15, 60, 300, 900, 1800, 3600, 7200, 14400, 28800});
  return v;
}

std::shared_ptr<metrics::CounterVec> Uploaded() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_storage_uploaded_bytes_total", "Request body bytes sent to the object stores.", Labels{});
  return v;
}

std::shared_ptr<metrics::CounterVec> Downloaded() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_storage_downloaded_bytes_total", "Object bytes read from the object stores.", Labels{});
  return v;
}

std::shared_ptr<metrics::GaugeVec> BuildInfo() {
  static auto v = std::make_shared<metrics::GaugeVec>(
      "castrel_build_info", "The running binary's version and source revision (always 1).",
      Labels{"version", "revision"});
  return v;
}

std::shared_ptr<metrics::CounterVec> PeerFailures() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_peer_call_failures_total", "gRPC calls to peers that failed, by service and status code.",
      Labels{"peer", "code"});
  return v;
}

std::shared_ptr<metrics::CounterVec> FetchFailures() {
  static auto v = std::make_shared<metrics::CounterVec>(
      "castrel_storage_fetch_failures_total",
      "Object reads (GET, HEAD) that failed, by store and error code (\"transport\": no answer).",
      Labels{"store", "code"});
  return v;
}

std::shared_ptr<metrics::GaugeVec> PendingReports() {
  static auto v = std::make_shared<metrics::GaugeVec>(
      "castrel_status_reports_pending", "Task status reports kept until the task service takes them.", Labels{});
  return v;
}

// No function here sets this gauge; the lambda captures nothing and reads RunningCommandCount()
// afresh at each call.
std::shared_ptr<metrics::CallbackGauge> RunningCommands() {
  static auto v = std::make_shared<metrics::CallbackGauge>(
      "castrel_media_commands_running", "Media tool commands (child processes) running now.",
      [] { return static_cast<double>(RunningCommandCount()); });
  return v;
}

}  // namespace

metrics::CounterVec& TasksFinished() { return *Finished(); }
metrics::HistogramVec& TaskDurationSeconds() { return *TaskDuration(); }
metrics::HistogramVec& MediaCommandDurationSeconds() { return *CommandDuration(); }
metrics::CounterVec& PeerCallFailures() { return *PeerFailures(); }
metrics::CounterVec& StorageFetchFailures() { return *FetchFailures(); }

void ObserveTaskFinished(std::string_view type, bool succeeded, double seconds) {
  // These outcome texts must match the ones DeclareTaskTypes sets to zero, or the declared series
  // would stay at zero beside the real ones.
  Finished()->Add({std::string(type), succeeded ? "success" : "error"}, 1);
  // Failed tasks are timed too, in the same series as successful ones, because the histogram has
  // no outcome label.
  TaskDuration()->Observe({std::string(type)}, seconds);
}

void SetPendingStatusReports(size_t n) { PendingReports()->Set({}, static_cast<double>(n)); }

void ObserveMediaCommand(std::string_view kind, double seconds) {
  CommandDuration()->Observe({std::string(kind)}, seconds);
}

void CountUploadedBytes(std::uint64_t n) { Uploaded()->Add({}, static_cast<double>(n)); }
void CountDownloadedBytes(std::uint64_t n) { Downloaded()->Add({}, static_cast<double>(n)); }

// Two types give six series: two outcomes for each type and for "unsupported". Adding 0 leaves an
// existing count as it is, so duplicates or a repeated call do no harm.
void DeclareTaskTypes(const std::vector<std::string>& types) {
  auto declare = [](const std::string& type) {
    for (const char* outcome : {"success", "error"}) Finished()->Add({type, outcome}, 0);
  };
  for (const auto& type : types) declare(type);
  declare("unsupported");
}

// The information is in the labels, the value is just 1. Calling again with other labels sets
// another series and does not remove the first here.
void SetBuildInfo(std::string_view version, std::string_view revision) {
  BuildInfo()->Set({std::string(version), std::string(revision)}, 1);
}

// Stubs::Call reports here once per failed attempt, so a client API call whose five attempts all
// fail adds 5.
void CountPeerCallFailure(std::string_view peer, std::string_view code) {
  PeerFailures()->Add({std::string(peer), std::string(code)}, 1);
}

void CountStorageFetchFailure(std::string_view store, std::string_view code) {
  FetchFailures()->Add({std::string(store), std::string(code)}, 1);
}

Error RegisterWorkMetrics() {
  // Unlabelled counters show from the start, so a rate over them is defined.
  Uploaded()->Add({}, 0);
  Downloaded()->Add({}, 0);
  // Set overwrites where Add of 0 keeps the count, so SetPendingStatusReports must come after this
  // call for its value to stand.
  PendingReports()->Set({}, 0);
  // The metrics have different types, so the array holds them as pointers to their common base;
  // the registry shares ownership with the statics.
  std::shared_ptr<metrics::Collector> all[] = {Finished(),   TaskDuration(),     CommandDuration(),
                                               Uploaded(),   Downloaded(),       RunningCommands(),
                                               BuildInfo(),  PeerFailures(),     FetchFailures(),
                                               PendingReports()};
  // The first refusal ends the loop with its error, leaving the collectors before it registered.
  for (auto& c : all)
    if (Error err = metrics::DefaultRegistry().Register(c)) return err;
  return {};
}

}  // namespace castrel
