// A task-service double for the task loop: a queue of waiting tasks, a
// scripted fetch error, scripted report failures, and every status report
// that got through recorded.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ports/ports.h"

namespace castrel::testing {

class LoopTaskService final : public TaskService {
 public:
  struct Report {
    Uuid id;
    bool success = false;
    std::string error;
  };

  void Push(CustomTask t) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(t));
  }
  void FailFetchWith(std::string text) {
    std::lock_guard l(mu_);
    fetch_error_ = std::move(text);
  }
  std::vector<Report> reports() const {
    std::lock_guard l(mu_);
    return reports_;
  }
  // The next `times` status reports fail with `text` and are not recorded.
  void FailReportsWith(std::string text, int times) {
    std::lock_guard l(mu_);
    report_error_ = std::move(text);
    report_failures_left_ = times;
  }
  int report_failures_left() const {
    std::lock_guard l(mu_);
    return report_failures_left_;
  }
  int fetches() const {
    std::lock_guard l(mu_);
    return fetches_;
  }
  std::size_t waiting() const {
    std::lock_guard l(mu_);
    return queue_.size();
  }

  // Runs inside every fetch, before it answers (set before the loop runs).
  std::function<void()> during_fetch;

  // The time each fetch and status report had left when it arrived
  // (absent: no deadline), in arrival order.
  std::vector<std::optional<Context::Clock::duration>> time_left() const {
    std::lock_guard l(mu_);
    return time_left_;
  }

  Result<CustomTask> FetchCustomTask(const Context& ctx) override {
    if (during_fetch) during_fetch();
    std::lock_guard l(mu_);
    Arrived(ctx);
    ++fetches_;
    if (fetch_error_) return Fail(Error::New(*fetch_error_));
    if (queue_.empty()) return Failf("rpc error: code = Unknown desc = record not found");
    CustomTask t = std::move(queue_.front());
    queue_.pop_front();
    return t;
  }
  Error UpdateTaskStatusToSuccess(const Context& ctx, const Uuid& id) override {
    std::lock_guard l(mu_);
    Arrived(ctx);
    if (FailThisReport()) return Error::New(report_error_);
    reports_.push_back({id, true, ""});
    return {};
  }
  Error UpdateTaskStatusToError(const Context& ctx, const Uuid& id, const std::string& text) override {
    std::lock_guard l(mu_);
    Arrived(ctx);
    if (FailThisReport()) return Error::New(report_error_);
    reports_.push_back({id, false, text});
    return {};
  }

  Result<CustomTask> GetCustomTaskByID(const Context&, const Uuid&) override { return Failf("not served"); }
  Error CreateCustomTask(const Context&, const Uuid&, const Uuid&, const Uuid&, const std::string&,
                         const std::string&, bool, const std::string&) override {
    return Error::New("not served");
  }
  Error UpdateTaskStatusToProcessing(const Context&, const Uuid&) override { return {}; }
  Error UpdateS3SourcePath(const Context&, const Uuid&, const std::string&) override { return {}; }
  Error CreateSubtitleTask(const Context&, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&, bool) override {
    return Error::New("not served");
  }

 private:
  bool FailThisReport() {  // under mu_
    if (report_failures_left_ <= 0) return false;
    --report_failures_left_;
    return true;
  }
  void Arrived(const Context& ctx) {  // under mu_
    time_left_.push_back(ctx.deadline() ? std::optional(*ctx.deadline() - Context::Clock::now()) : std::nullopt);
  }

  mutable std::mutex mu_;
  std::vector<std::optional<Context::Clock::duration>> time_left_;
  std::deque<CustomTask> queue_;
  std::optional<std::string> fetch_error_;
  std::string report_error_;
  int report_failures_left_ = 0;
  std::vector<Report> reports_;
  int fetches_ = 0;
};

}  // namespace castrel::testing
