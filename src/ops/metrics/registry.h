// A small Prometheus registry: gauge and histogram vectors, process metrics
// and the text exposition format (version 0.0.4).
//
// Thread-safety: every vector and the registry may be used from any thread;
// observations take one short per-vector lock and never block on a scrape
// for longer than copying that vector's values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace castrel::metrics {

using LabelValues = std::vector<std::string>;

struct Sample {
  std::string suffix;  // appended to the family name: "", "_bucket", "_sum", "_count"
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  std::string type;  // "gauge", "counter", "histogram"
  std::vector<Sample> samples;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<std::string> Names() const = 0;  // the families it produces
  virtual std::vector<MetricFamily> Collect() const = 0;
};

// One value per label set: what gauges and counters keep.
class ValueVec : public Collector {
 public:
  std::optional<double> Value(const LabelValues& labels) const;  // absent: no such series
  std::size_t SeriesCount() const;

  std::vector<std::string> Names() const override { return {name_}; }
  std::vector<MetricFamily> Collect() const override;

 protected:
  ValueVec(std::string name, std::string help, std::vector<std::string> label_names, const char* type);
  void AddTo(const LabelValues& labels, double delta);
  void SetTo(const LabelValues& labels, double value);
  bool EraseIf(const LabelValues& labels, double value);

 private:
  const std::string name_, help_;
  const char* const type_;
  const std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  std::map<LabelValues, double> series_;  // guarded by mu_
};

class GaugeVec final : public ValueVec {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
      : ValueVec(std::move(name), std::move(help), std::move(label_names), "gauge") {}

  void Inc(const LabelValues& labels) { AddTo(labels, 1); }
  void Dec(const LabelValues& labels) { AddTo(labels, -1); }
  void Add(const LabelValues& labels, double delta) { AddTo(labels, delta); }
  void Set(const LabelValues& labels, double value) { SetTo(labels, value); }
  // Removes the series if it holds exactly `value` (not one that moved on).
  bool DeleteIf(const LabelValues& labels, double value) { return EraseIf(labels, value); }
};

// A monotonic counter per label set; negative additions are ignored.
class CounterVec final : public ValueVec {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
      : ValueVec(std::move(name), std::move(help), std::move(label_names), "counter") {}

  void Add(const LabelValues& labels, double delta) {
    if (delta >= 0) AddTo(labels, delta);  // never down, and no NaN
  }
};

// One unlabelled gauge whose value is read when the registry is scraped.
class CallbackGauge final : public Collector {
 public:
  CallbackGauge(std::string name, std::string help, std::function<double()> read);
  std::vector<std::string> Names() const override { return {name_}; }
  std::vector<MetricFamily> Collect() const override;

 private:
  const std::string name_, help_;
  const std::function<double()> read_;
};

class HistogramVec final : public Collector {
 public:
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per upper bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };

  // `buckets` are the finite upper bounds, ascending.
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> buckets);

  void Observe(const LabelValues& labels, double value);
  std::optional<Snapshot> Get(const LabelValues& labels) const;
  const std::vector<double>& buckets() const { return buckets_; }

  std::vector<std::string> Names() const override { return {name_}; }
  std::vector<MetricFamily> Collect() const override;

 private:
  struct Series {
    std::vector<std::uint64_t> counts;  // per bucket, not cumulative; last is +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  const std::string name_, help_;
  const std::vector<std::string> label_names_;
  const std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<LabelValues, Series> series_;  // guarded by mu_
};

// The standard process_* families read from /proc: CPU seconds, resident and
// virtual memory, open and maximum file descriptors, start time.
std::shared_ptr<Collector> NewProcessCollector();

class Registry {
 public:
  // Fails when a family name is invalid or taken by another collector
  // ("duplicate metrics collector registration attempted"); registering the
  // same collector again is a no-op.
  Error Register(std::shared_ptr<Collector> collector);
  bool Unregister(const std::shared_ptr<Collector>& collector);

  // Every family, sorted by name.
  std::vector<MetricFamily> Gather() const;
  // The text exposition of Gather().
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // guarded by mu_
};

// The process-wide registry served on /metrics; it starts with the process
// collector registered.
Registry& DefaultRegistry();

// "text/plain; version=0.0.4; charset=utf-8"
extern const char* const kTextContentType;

std::string Render(const std::vector<MetricFamily>& families);

}  // namespace castrel::metrics
