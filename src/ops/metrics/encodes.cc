/*
 * Keeps a process-wide table of running encodes and turns it into two gauge families when a scrape
 * asks for them. Constructing a RunningEncode adds a row and stores the id it gets back; that id
 * is the handle for progress updates and for the removal in the destructor. The collector given to
 * the registry is the same table, so a scrape sees exactly the rows alive at that moment, under
 * the one mutex that guards them.
 */
#include "ops/metrics/encodes.h"

#include <map>
#include <mutex>
#include <set>

namespace castrel {
namespace {

// source_seconds stays empty when the duration is unknown; the encode then has a progress sample
// but no source sample.
struct Row {
  std::string task_id, step;
  std::optional<double> source_seconds;
  double encoded_seconds = 0;
};

class Encodes final : public metrics::Collector {
 public:
  std::uint64_t Add(Row row) {
    std::lock_guard lock(mu_);
    // Ids start at 1 and are not reused after a removal, so an old id cannot reach another
    // encode's row.
    rows_.emplace(++last_id_, std::move(row));
    return last_id_;
  }
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    rows_.erase(id);
  }
  void Set(std::uint64_t id, double seconds) {
    std::lock_guard lock(mu_);
    // Looks the row up rather than indexing the map, which would create a row for an unknown id.
    if (auto it = rows_.find(id); it != rows_.end()) it->second.encoded_seconds = seconds;
  }

  std::vector<std::string> Names() const override { return {kProgress, kSource}; }
  std::vector<metrics::MetricFamily> Collect() const override {
    metrics::MetricFamily progress{kProgress, "seconds of the source encoded so far, per running encode", "gauge", {}};
    metrics::MetricFamily source{kSource, "duration of the source of each running encode", "gauge", {}};
    std::lock_guard lock(mu_);
    // Two runs under the same labels (not expected) show once: one series
    // per label set is what the exposition format allows.
    std::set<std::pair<std::string, std::string>> seen;
    // Rows come in id order, so the oldest of two runs with equal labels is shown. If ids 3 and 7
    // share labels, 7 appears only once 3 is removed.
    for (const auto& [id, row] : rows_) {
      if (!seen.emplace(row.task_id, row.step).second) continue;
      std::vector<std::pair<std::string, std::string>> labels{{"task_id", row.task_id}, {"step", row.step}};
      // Copies the labels, because the next line may move them away.
      progress.samples.push_back({"", labels, row.encoded_seconds});
      if (row.source_seconds) source.samples.push_back({"", std::move(labels), *row.source_seconds});
    }
    return {std::move(progress), std::move(source)};
  }

 private:
  static constexpr const char* kProgress = "castrel_encode_progress_seconds";
  static constexpr const char* kSource = "castrel_encode_source_seconds";
  mutable std::mutex mu_;
  std::map<std::uint64_t, Row> rows_;  // guarded by mu_
  std::uint64_t last_id_ = 0;          // guarded by mu_
};

std::shared_ptr<Encodes> Instance() {
  static auto encodes = std::make_shared<Encodes>();
  return encodes;
}

}  // namespace

RunningEncode::RunningEncode(std::string task_id, std::string step, std::optional<double> source_seconds)
    : id_(Instance()->Add({std::move(task_id), std::move(step), source_seconds, 0})) {}

RunningEncode::~RunningEncode() { Instance()->Remove(id_); }

void RunningEncode::SetEncodedSeconds(double seconds) { Instance()->Set(id_, seconds); }

std::shared_ptr<metrics::Collector> RunningEncodesCollector() { return Instance(); }

}  // namespace castrel
