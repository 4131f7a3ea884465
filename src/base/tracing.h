// Tracing port: spans are started from a Context and carried by the Context
// handed back. Implementations are thread-safe; a Span belongs to the code
// that started it and ends when End() is called or it is destroyed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace castrel {

enum class SpanKind { kInternal, kServer, kClient };

class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetAttribute(std::string_view key, long long value) = 0;
  virtual void RecordError(const Error& err) = 0;
  virtual void End() = 0;  // idempotent
};

struct StartedSpan {
  Context ctx;  // the parent's values, carrying the new span
  std::unique_ptr<Span> span;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A child of ctx's span, or the root of a new trace when ctx carries none or
  // new_trace is set.
  virtual StartedSpan Start(const Context& ctx, std::string_view name,
                            SpanKind kind = SpanKind::kInternal, bool new_trace = false) = 0;
};

// A tracer that records nothing; spans still carry a valid-less context.
std::shared_ptr<Tracer> NoopTracer();

}  // namespace castrel
