#include "ops/metrics/metrics.h"

#include <memory>

#include "ops/metrics/encodes.h"

namespace castrel {
namespace {

std::shared_ptr<metrics::GaugeVec> Gauge() {
  static auto gauge = std::make_shared<metrics::GaugeVec>(
      "castrel_convert_tasks_in_progress_count", "show convert tasks in progress count",
      std::vector<std::string>{"convert_task_id"});
  return gauge;
}

std::shared_ptr<metrics::HistogramVec> Histogram() {
  static auto histogram = std::make_shared<metrics::HistogramVec>(
      "castrel_request_processing_time_ms", "Histogram of response time for handler in mseconds",
      std::vector<std::string>{"request"},
      std::vector<double>{1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000});
  return histogram;
}

}  // namespace

metrics::GaugeVec& ConvertTasksInProgressCount() { return *Gauge(); }
metrics::HistogramVec& RequestProcessingTimeMs() { return *Histogram(); }

void IncConvertTasksInProgressCount(const std::string& task_id) { Gauge()->Inc({task_id}); }
void DecConvertTasksInProgressCount(const std::string& task_id) { Gauge()->Dec({task_id}); }
void SetRequestTime(const std::string& request, long long milliseconds) {
  Histogram()->Observe({request}, static_cast<double>(milliseconds));
}

Error RegisterMetrics() {
  if (auto err = metrics::DefaultRegistry().Register(Gauge())) return err;
  if (auto err = metrics::DefaultRegistry().Register(RunningEncodesCollector())) return err;
  return metrics::DefaultRegistry().Register(Histogram());
}

}  // namespace castrel
