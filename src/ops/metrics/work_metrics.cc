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

void ObserveTaskFinished(std::string_view type, bool succeeded, double seconds) {
  Finished()->Add({std::string(type), succeeded ? "success" : "error"}, 1);
  TaskDuration()->Observe({std::string(type)}, seconds);
}

void ObserveMediaCommand(std::string_view kind, double seconds) {
  CommandDuration()->Observe({std::string(kind)}, seconds);
}

void CountUploadedBytes(std::uint64_t n) { Uploaded()->Add({}, static_cast<double>(n)); }
void CountDownloadedBytes(std::uint64_t n) { Downloaded()->Add({}, static_cast<double>(n)); }

Error RegisterWorkMetrics() {
  // Unlabelled counters show from the start, so a rate over them is defined.
  Uploaded()->Add({}, 0);
  Downloaded()->Add({}, 0);
  std::shared_ptr<metrics::Collector> all[] = {Finished(),  TaskDuration(), CommandDuration(),
                                               Uploaded(),  Downloaded(),   RunningCommands()};
  for (auto& c : all)
    if (Error err = metrics::DefaultRegistry().Register(c)) return err;
  return {};
}

}  // namespace castrel
