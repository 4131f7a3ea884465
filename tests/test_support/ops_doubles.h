// Small in-process doubles shared by the operations and task-loop tests: a
// log sink that keeps every line, span exporters that keep or count spans.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ops/logging/logger.h"
#include "ops/tracing/tracing.h"
#include "test_support/log_capture.h"

namespace castrel::testing {

using LinesSink = CaptureSink;

class MemoryExporter final : public SpanExporter {
 public:
  Error Export(const Attributes&, const std::vector<SpanData>& spans,
               std::chrono::steady_clock::time_point) override {
    std::lock_guard l(mu_);
    spans_.insert(spans_.end(), spans.begin(), spans.end());
    return {};
  }
  std::vector<SpanData> spans() const {
    std::lock_guard l(mu_);
    return spans_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;
};

// Counts root and child spans of every export.
class CountingExporter final : public SpanExporter {
 public:
  Error Export(const Attributes&, const std::vector<SpanData>& spans, std::chrono::steady_clock::time_point) override {
    for (auto& s : spans) (s.parent_span_id == std::array<std::uint8_t, 8>{} ? roots : children) += 1;
    return {};
  }
  std::atomic<int> roots{0}, children{0};
};

}  // namespace castrel::testing
