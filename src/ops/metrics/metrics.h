// castrel's own metrics. The vectors exist from first use, so tasks may move
// them before RegisterMetrics puts them on the default registry.
#pragma once

#include <string>

#include "base/error.h"
#include "ops/metrics/registry.h"

namespace castrel {

// "castrel_convert_tasks_in_progress_count", label "convert_task_id".
metrics::GaugeVec& ConvertTasksInProgressCount();
// "castrel_request_processing_time_ms", label "request".
metrics::HistogramVec& RequestProcessingTimeMs();

void IncConvertTasksInProgressCount(const std::string& task_id);
void DecConvertTasksInProgressCount(const std::string& task_id);
void SetRequestTime(const std::string& request, long long milliseconds);

// Registers both vectors and the running encodes (ops/metrics/encodes.h)
// with the default registry (again: no change);
// returns the registry's error.
Error RegisterMetrics();

}  // namespace castrel
