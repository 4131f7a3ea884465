// The encodes running now, one row each, for /metrics:
// "castrel_encode_progress_seconds" (seconds of the source encoded so far)
// and "castrel_encode_source_seconds" (the source's duration, when known),
// labelled "task_id" and "step". A row lives only while its encode runs, so
// the series are never more than the encodes running at once, however many
// tasks the worker has done.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ops/metrics/registry.h"

namespace castrel {

class RunningEncode {
 public:
  RunningEncode(std::string task_id, std::string step, std::optional<double> source_seconds);
  ~RunningEncode();
  RunningEncode(const RunningEncode&) = delete;
  RunningEncode& operator=(const RunningEncode&) = delete;

  void SetEncodedSeconds(double seconds);

 private:
  std::uint64_t id_;
};

// The collector of the rows above (one instance for the process).
std::shared_ptr<metrics::Collector> RunningEncodesCollector();

}  // namespace castrel
