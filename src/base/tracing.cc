/*
 * Hands out spans that discard all they are told, so code that starts spans runs the same when
 * nothing is to be recorded.
 */
#include "base/tracing.h"

namespace castrel {
namespace {

class NoopSpan final : public Span {
 public:
  void SetAttribute(std::string_view, std::string_view) override {}
  void SetAttribute(std::string_view, long long) override {}
  void RecordError(const Error&) override {}
  void End() override {}
};

class NoopTracerImpl final : public Tracer {
 public:
  StartedSpan Start(const Context& ctx, std::string_view, SpanKind, bool) override {
    // The span is never null, so callers can use it without a check.
    return {ctx, std::make_unique<NoopSpan>()};
  }
};

}  // namespace

std::shared_ptr<Tracer> NoopTracer() {
  static auto tracer = std::make_shared<NoopTracerImpl>();
  return tracer;
}

}  // namespace castrel
