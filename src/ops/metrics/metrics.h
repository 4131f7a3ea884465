// castrel's own metrics. The vectors exist from first use, so tasks may move
// them before RegisterMetrics puts them on the default registry.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "ops/metrics/registry.h"

namespace castrel {

// "castrel_convert_tasks_in_progress_count", label "convert_task_id". A
// series goes to 1 when its task starts and back to 0 when it ends; the
// series of the newest kFinishedSeriesKept finished tasks are kept at 0,
// older ones are removed.
metrics::GaugeVec& ConvertTasksInProgressCount();
inline constexpr std::size_t kFinishedSeriesKept = 1000;
// "castrel_request_processing_time_ms", label "request".
metrics::HistogramVec& RequestProcessingTimeMs();

void IncConvertTasksInProgressCount(const std::string& task_id);
void DecConvertTasksInProgressCount(const std::string& task_id);
void SetRequestTime(const std::string& request, long long milliseconds);

// Registers both vectors, the running encodes (ops/metrics/encodes.h) and
// the work metrics beside them (ops/metrics/work_metrics.h) with the default
// registry (again: no change); returns the registry's error.
Error RegisterMetrics();

}  // namespace castrel
