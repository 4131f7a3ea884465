// Metrics an operator can alert on, beside the two the task loop has always
// kept. None has a per-task label: their series stay few however many tasks
// run.
//
//   castrel_tasks_finished_total{type,outcome}      counter; outcome "success" or "error"
//   castrel_task_duration_seconds{type}             histogram, 1 s to 8 h
//   castrel_media_command_duration_seconds{command} histogram by command kind, 0.1 s to 8 h
//   castrel_storage_uploaded_bytes_total            counter, request bodies sent to the stores
//   castrel_storage_downloaded_bytes_total          counter, object bytes read from the stores
//   castrel_media_commands_running                  gauge, child processes running now
//
// The vectors exist from first use; RegisterWorkMetrics puts them on the
// default registry. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "ops/metrics/registry.h"

namespace castrel {

metrics::CounterVec& TasksFinished();
metrics::HistogramVec& TaskDurationSeconds();
metrics::HistogramVec& MediaCommandDurationSeconds();

// `type` must come from a bounded set (the task loop passes "unsupported"
// for a type it has no processor for).
void ObserveTaskFinished(std::string_view type, bool succeeded, double seconds);
void ObserveMediaCommand(std::string_view kind, double seconds);
void CountUploadedBytes(std::uint64_t n);
void CountDownloadedBytes(std::uint64_t n);

Error RegisterWorkMetrics();

}  // namespace castrel
