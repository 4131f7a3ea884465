#include "ops/metrics/metrics.h"

#include <deque>
#include <memory>
#include <mutex>

#include "ops/metrics/encodes.h"
#include "ops/metrics/result_metrics.h"
#include "ops/metrics/work_metrics.h"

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
void DecConvertTasksInProgressCount(const std::string& task_id) {
  // A finished task's series stays at 0 for a while, so a scrape still sees
  // it end; only the newest kFinishedSeriesKept are kept, so the page and
  // the memory stay flat however many tasks the worker has run.
  static std::mutex mu;
  static std::deque<std::string> finished;  // oldest first; guarded by mu
  Gauge()->Dec({task_id});
  if (Gauge()->Value({task_id}).value_or(0) > 0) return;  // another run of the same task goes on
  std::lock_guard lock(mu);
  finished.push_back(task_id);
  while (finished.size() > kFinishedSeriesKept) {
    Gauge()->DeleteIf({finished.front()}, 0);  // a task that started again keeps its series
    finished.pop_front();
  }
}
void SetRequestTime(const std::string& request, long long milliseconds) {
  Histogram()->Observe({request}, static_cast<double>(milliseconds));
}

Error RegisterMetrics() {
  if (auto err = metrics::DefaultRegistry().Register(Gauge())) return err;
  if (auto err = metrics::DefaultRegistry().Register(RunningEncodesCollector())) return err;
  if (auto err = metrics::DefaultRegistry().Register(Histogram())) return err;
  if (auto err = RegisterResultMetrics()) return err;
  return RegisterWorkMetrics();
}

}  // namespace castrel
