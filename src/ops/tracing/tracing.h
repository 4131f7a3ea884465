// Tracing: a small OpenTelemetry-compatible tracer provider that samples
// parent-based by trace-id ratio, batches finished spans and exports them
// over OTLP/gRPC. Implements the Tracer/Span port of base/tracing.h.
//
// Threads: a provider owns one export worker. Ending a span only queues it
// (never blocks; spans are dropped when the queue is full), so a slow or
// unreachable collector never slows the code that makes spans.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tracing.h"
#include "config/config.h"
#include "ops/logging/logger.h"

namespace castrel {

using AttributeValue = std::variant<std::string, long long>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

// Configuration of the tracer provider.
struct TracerConfig {
  std::string service_name;
  std::string environment;
  std::string agent_host;
  int agent_port = 4317;
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds batch_timeout{5000};
  std::chrono::milliseconds export_timeout{30000};
  std::size_t max_export_batch_size = 512;
  double sampler_ratio = 1;  // of root spans' trace identifiers
  Attributes tags;           // resource attributes: "service.environment" first
};

// Checks, in order: "empty service name", "empty environment", "empty host",
// each wrapped as "validating config: %w". `extra_tags` follow
// "service.environment".
Result<TracerConfig> NewTracerConfig(std::string service_name, std::string environment, std::string host,
                                     Attributes extra_tags = {});

// A finished span, as handed to the exporter.
struct SpanData {
  SpanContext context;
  std::array<std::uint8_t, 8> parent_span_id{};  // zero for a root span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  std::string scope;
  std::int64_t start_unix_nano = 0;
  std::int64_t end_unix_nano = 0;
  Attributes attributes;
  std::optional<std::string> error;  // status ERROR with this message
  std::vector<std::pair<std::int64_t, std::string>> exception_events;  // time, message
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch of spans of `resource`; must return by `deadline`.
  virtual Error Export(const Attributes& resource, const std::vector<SpanData>& spans,
                       std::chrono::steady_clock::time_point deadline) = 0;
};

// OTLP/gRPC exporter over a lazily connected plaintext channel to target
// ("host:port"); errors read "creating gRPC connection to collector: %w".
Result<std::unique_ptr<SpanExporter>> NewOtlpGrpcExporter(const std::string& target);

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  struct Stats {
    std::uint64_t exported = 0;  // spans the collector accepted
    std::uint64_t dropped = 0;   // queue full or export failed
  };

  // Export failures are logged at error level on `logger` (when given).
  TracerProvider(TracerConfig cfg, std::unique_ptr<SpanExporter> exporter,
                 std::shared_ptr<const Logger> logger = nullptr);
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // A tracer whose spans carry the instrumentation scope `name`.
  std::shared_ptr<castrel::Tracer> Tracer(std::string_view name);
  // Exports what is queued (within the export timeout) and stops the worker;
  // later spans are dropped. Idempotent.
  Error Shutdown();
  // Exports what is queued now; for tests and orderly hand-overs.
  void ForceFlush();

  const TracerConfig& config() const { return cfg_; }
  Attributes resource() const { return resource_; }
  Stats stats() const;

  // Starts a span of instrumentation scope `scope` (what Tracer(scope) does).
  StartedSpan StartSpan(std::string_view scope, const Context& ctx, std::string_view name, SpanKind kind,
                        bool new_trace);
  bool ShouldSample(const SpanContext& parent, const std::array<std::uint8_t, 16>& trace_id) const;
  // Queues a finished span; never blocks.
  void OnEnd(SpanData span);

 private:
  class Impl;
  TracerConfig cfg_;
  Attributes resource_;
  std::unique_ptr<Impl> impl_;
};

// The resource of a configuration: attributes from OTEL_RESOURCE_ATTRIBUTES
// and OTEL_SERVICE_NAME, overridden by the configured tags and
// "service.name".
Attributes BuildResource(const TracerConfig& cfg);

// Sets up tracing from infrastructure.tracing.main. Disabled: logs
// "Tracing disabled" and returns no provider. Enabled: installs the provider
// process-wide and logs "Tracing enabled". Errors are logged and returned.
Result<std::shared_ptr<TracerProvider>> InitTracing(const Context& ctx, const Config& cfg,
                                                    std::shared_ptr<const Logger> logger);

// The process-wide provider (absent until installed).
void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GlobalTracerProvider();
// A tracer that starts its spans on whichever provider is installed when a
// span starts, and records nothing while none is.
std::shared_ptr<Tracer> GlobalTracer(std::string_view name);

// W3C trace-context ("traceparent": 00-<trace id>-<span id>-<flags>).
std::string FormatTraceparent(const SpanContext& sc);
std::optional<SpanContext> ParseTraceparent(std::string_view header);

}  // namespace castrel
