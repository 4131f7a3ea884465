// The request-scoped values that travel with an operation: an optional
// deadline, the structured logger and the current trace span.
// A Context is a small value; derive new ones with the With* operations.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace castrel {

class Logger;

// W3C trace-context identity of a span.
struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  bool sampled = false;

  bool valid() const {
    for (auto b : trace_id)
      if (b) return true;
    return false;
  }
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background() { return Context(); }

  Context WithDeadline(Clock::time_point at) const {
    Context c = *this;
    if (!c.deadline_ || at < *c.deadline_) c.deadline_ = at;
    return c;
  }
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  Context WithLogger(std::shared_ptr<const Logger> logger) const {
    Context c = *this;
    c.logger_ = std::move(logger);
    return c;
  }
  Context WithSpan(const SpanContext& span) const {
    Context c = *this;
    c.span_ = span;
    return c;
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  // Absent when no logger was stored; see LoggerFromContext.
  const std::shared_ptr<const Logger>& logger() const { return logger_; }
  const SpanContext& span() const { return span_; }

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const Logger> logger_;
  SpanContext span_;
};

}  // namespace castrel
