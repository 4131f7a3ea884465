// Captures log lines (structured and plain loggers) for assertions.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops/logging/logger.h"

namespace castrel::testing {

class CaptureSink final : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Each line parsed as JSON (a discarded value for a line that is not).
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines()) out.push_back(nlohmann::json::parse(l, nullptr, false));
    return out;
  }
  // Lines holding the fragment.
  int Count(std::string_view fragment) const {
    int n = 0;
    for (const auto& l : lines()) n += l.find(fragment) != std::string::npos;
    return n;
  }
  bool Has(std::string_view fragment) const { return Count(fragment) > 0; }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace castrel::testing
