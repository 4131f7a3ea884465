// Captures log records (structured and plain) for assertions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops/logging/logger.h"

namespace castrel::testing {

// Copies each written line under one mutex and leaves parsing to the reader, so threads that log
// and a test that asserts can share it.
class CaptureSink final : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<nlohmann::json> Records() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    // Text that is not JSON becomes a discarded value instead of throwing.
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l, nullptr, false));
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace castrel::testing
