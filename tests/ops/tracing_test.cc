// Tracing against a collector double: a real OTLP TraceService gRPC server
// on loopback receiving what the provider exports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdlib>
#include <map>

#include "ops/tracing/tracing.h"
#include "test_support/ops_doubles.h"
#include "otlp/trace_service.grpc.pb.h"
#include "test_support/collector_double.h"
#include "test_support/loopback.h"

namespace castrel {
namespace {

using testing::CollectorDouble;
using testing::CountingExporter;

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otlp = opentelemetry::proto::trace::v1;
using Clock = std::chrono::steady_clock;
using testing::LinesSink;

// Drives the tracing code with a collector double, a counting exporter or a dead port at the far
// end. Spans pass from a tracer into the provider's queue and out through its exporter, so tests
// flush or shut down the provider before they read what arrived. The environment and the global
// provider are shared by the whole process, so ScopedEnv puts variables back when a test ends, and
// the test that installs a global provider clears it again.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string at once, because setenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable for the scope, which is not the same as setting it to an
    // empty string.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist before, so it is removed again.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // The pointer alone is kept, so the name must outlive this object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Builds a valid, enabled config from which the tests then break one field at a time.
Config TracingConfigFor(std::string host) {
  Config cfg = New();
  TracingConfig& main = cfg.infrastructure.tracing["main"];
  main.is_enabled = true;
  main.host = std::move(host);
  main.application_name = "castrel-test";
  main.sampler_trace_id_ratio_based = 1;
  return cfg;
}

// The exporter always dials port 4317: the collector double takes that port
// on a loopback address of this process's own, so parallel tests never meet.
TEST(Tracing, InitTracingExportsTaskSpansWithResourceToTheCollectorOnPort4317) {
  // The process id picks the two middle octets. For pid 1234 they are 1 + 1234 % 250 = 235 and 1 +
  // (1234 / 250) % 250 = 5; adding 1 after the modulo keeps both within 1 to 250.
  const std::string host = fmt::format("127.{}.{}.{}", 1 + getpid() % 250, 1 + (getpid() / 250) % 250, 7);
  CollectorDouble collector(host + ":4317");
  if (!collector.ok()) GTEST_SKIP() << "cannot listen on " << host << ":4317";
  ScopedEnv version("VERSION", "1.4.2");
  // "%2D" is an encoded hyphen, so decoding is tested too. The other two names collide with
  // attributes that tracing sets itself, and those must win.
  ScopedEnv attrs("OTEL_RESOURCE_ATTRIBUTES", "deployment.zone=eu%2Dwest,service.name=from-env,service.version=env");
  auto sink = std::make_shared<LinesSink>();

  auto provider = InitTracing(Context::Background(), TracingConfigFor(host), Logger::Create({}, sink, {}));
  ASSERT_TRUE(provider) << provider.error().message();
  ASSERT_TRUE(*provider);
  EXPECT_EQ(GlobalTracerProvider(), *provider);
  EXPECT_TRUE(sink->Has("\"msg\":\"Tracing enabled\""));
  {
    auto tracer = GlobalTracer("processing");  // as the service finds it
    // Both spans end when this scope closes. The child is declared last and so is destroyed first,
    // which the end time comparison below relies on.
    auto root = tracer->Start(Context::Background(), "Fetch custom task", SpanKind::kInternal, true);
    auto child = tracer->Start(root.ctx, "Process convert task");
    child.span->RecordError(Error::New("Empty file duration"));
  }
  EXPECT_TRUE((*provider)->Shutdown().ok());  // flushes
  // Without this, later tests in the process would find a provider that is already shut down.
  SetGlobalTracerProvider(nullptr);

  auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 2u);
  // The spans are told apart by name, so the order of export does not matter.
  const auto& child = spans[0].span.name() == "Process convert task" ? spans[0] : spans[1];
  const auto& root = spans[0].span.name() == "Fetch custom task" ? spans[0] : spans[1];
  EXPECT_EQ(root.span.name(), "Fetch custom task");
  EXPECT_EQ(root.scope, "processing");
  EXPECT_TRUE(root.span.parent_span_id().empty());
  EXPECT_EQ(child.span.trace_id(), root.span.trace_id());
  EXPECT_EQ(child.span.parent_span_id(), root.span.span_id());
  // Trace ids travel as 16 raw bytes, not as 32 hex digits.
  EXPECT_EQ(child.span.trace_id().size(), 16u);
  EXPECT_EQ(child.span.status().code(), otlp::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(child.span.status().message(), "Empty file duration");
  EXPECT_EQ(root.span.kind(), otlp::Span::SPAN_KIND_INTERNAL);
  EXPECT_LE(root.span.start_time_unix_nano(), child.span.start_time_unix_nano());
  EXPECT_GE(root.span.end_time_unix_nano(), child.span.end_time_unix_nano());
  // The whole map is compared, so an unexpected extra attribute fails the test as well.
  const std::map<std::string, std::string> want = {{"deployment.zone", "eu-west"},
                                                   {"service.environment", "1.4.2"},
                                                   {"service.name", "castrel-test"},
                                                   {"service.version", "1.4.2"}};
  EXPECT_EQ(root.resource, want);
}

TEST(Tracing, ConfigurationIsCheckedInOrder) {
  ScopedEnv version("VERSION", nullptr);
  auto sink = std::make_shared<LinesSink>();
  auto logger = Logger::Create({}, sink, {});

  Config disabled = TracingConfigFor("collector");
  disabled.infrastructure.tracing["main"].is_enabled = false;
  auto none = InitTracing(Context::Background(), disabled, logger);
  // Disabled tracing is a success that holds a null provider, so callers have to check both the
  // result and the pointer.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(sink->Has("\"msg\":\"Tracing disabled\""));

  Config no_name = TracingConfigFor("collector");
  no_name.infrastructure.tracing["main"].application_name = "";
  EXPECT_EQ(InitTracing(Context::Background(), no_name, logger).error().message(),
            "validating config: empty service name");
  EXPECT_EQ(InitTracing(Context::Background(), TracingConfigFor(""), logger).error().message(),
            "validating config: empty host");
  EXPECT_TRUE(sink->Has("\"level\":\"error\""));
  EXPECT_EQ(NewTracerConfig("castrel", "", "collector").error().message(), "validating config: empty environment");

  // Without VERSION the application name is both version and environment.
  auto cfg = NewTracerConfig("castrel", "castrel", "collector", {{"service.version", "castrel"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->agent_port, 4317);
  EXPECT_EQ(cfg->max_queue_size, 2048u);
  EXPECT_EQ(cfg->max_export_batch_size, 512u);
  EXPECT_EQ(cfg->batch_timeout, std::chrono::seconds(5));
  EXPECT_EQ(cfg->export_timeout, std::chrono::seconds(30));
  // The environment tag comes ahead of the tags the caller passed.
  EXPECT_EQ(cfg->tags.front().first, "service.environment");
}

TEST(Tracing, SamplingIsParentBasedWithATraceIdRatioForRoots) {
  struct Case {
    double ratio;
    // At ratio 0.5 about 1000 roots are expected, with a standard deviation near 22, so a margin
    // of 150 is more than six deviations and chance hardly ever breaks it.
    int min_roots, max_roots;  // of 2000 root spans, each with one child
  };
  for (const auto& c : std::vector<Case>{{0, 0, 0}, {0.5, 850, 1150}, {1, 2000, 2000}}) {
    auto exporter = std::make_unique<CountingExporter>();
    // The provider takes over the exporter, so a raw pointer is kept for reading the counts while
    // the provider is alive.
    auto* counts = exporter.get();
    auto cfg = NewTracerConfig("castrel", "test", "collector");
    cfg->sampler_ratio = c.ratio;
    auto provider = std::make_shared<TracerProvider>(*cfg, std::move(exporter));
    auto tracer = provider->Tracer("processing");
    for (int i = 0; i < 2000; ++i) {
      auto root = tracer->Start(Context::Background(), "Fetch custom task", SpanKind::kInternal, true);
      tracer->Start(root.ctx, "child");  // follows its root's decision
      // Up to 4000 spans are made here, more than the default queue of 2048, and dropped spans
      // would falsify the counts. Flushing in every round keeps the queue short.
      provider->ForceFlush();
    }
    // A sampled remote parent is followed whatever the ratio.
    auto remote = ParseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    ASSERT_TRUE(remote);
    tracer->Start(Context::Background().WithSpan(*remote), "/ping", SpanKind::kServer);
    ASSERT_TRUE(provider->Shutdown().ok());
    EXPECT_GE(counts->roots, c.min_roots) << c.ratio;
    EXPECT_LE(counts->roots, c.max_roots) << c.ratio;
    // The extra one is the span under the remote parent: ratio 0 gives 0 roots and 1 child, ratio
    // 1 gives 2000 and 2001.
    EXPECT_EQ(counts->children, counts->roots + 1) << c.ratio;
  }
}

TEST(Tracing, TraceparentRoundTripsAndRejectsMalformedHeaders) {
  const std::string good = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  auto sc = ParseTraceparent(good);
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->sampled);
  EXPECT_EQ(FormatTraceparent(*sc), good);
  // In order: empty text, missing flags, zero trace id, zero span id, version ff, upper-case hex
  // and a trailing field.
  for (const char* bad : {"", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331",
                          "00-00000000000000000000000000000000-b7ad6b7169203331-01",
                          "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",
                          "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                          "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",
                          "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra"})
    EXPECT_FALSE(ParseTraceparent(bad)) << bad;
}

// A port that accepts connections and never says a word.
class SilentListener {
 public:
  SilentListener() {
    // Nothing here calls accept: the kernel completes connections from the backlog, and the client
    // then waits for bytes that do not come.
    const auto listener = testing::ListenOnLoopback(64);
    fd_ = listener.fd;
    port_ = listener.port;
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int ClosedPort() {
  SilentListener l;  // bound then closed: nothing listens there afterwards
  return l.port();
}

TEST(Tracing, AnUnreachableOrSilentCollectorNeverSlowsSpanMaking) {
  SilentListener silent;
  for (int port : {ClosedPort(), silent.port()}) {
    auto cfg = NewTracerConfig("castrel", "test", "127.0.0.1");
    cfg->export_timeout = std::chrono::milliseconds(1500);
    // The short batch delay makes exports start while the loop below is still creating spans.
    cfg->batch_timeout = std::chrono::milliseconds(50);
    auto exporter = NewOtlpGrpcExporter(fmt::format("127.0.0.1:{}", port));
    ASSERT_TRUE(exporter);
    auto provider = std::make_shared<TracerProvider>(*cfg, std::move(*exporter));
    auto tracer = provider->Tracer("processing");
    // Far more spans than the queue holds, made while exports fail or hang.
    auto t0 = Clock::now();
    for (int i = 0; i < 20000; ++i) {
      auto root = tracer->Start(Context::Background(), "Fetch custom task", SpanKind::kInternal, true);
      root.span->SetAttribute("i", static_cast<long long>(i));
    }
    auto making = Clock::now() - t0;
    // A few ms in the plain build. Making spans that waited on the exports
    // would take about a minute: 35 batches at 1.5 s each. The bound leaves
    // room for a sanitizer build on a loaded machine.
    EXPECT_LT(making, std::chrono::seconds(15)) << "port " << port;
    auto s0 = Clock::now();
    ASSERT_TRUE(provider->Shutdown().ok());
    // Shutdown gives up at the export timeout (1.5 s), not the collector's pace.
    EXPECT_LT(Clock::now() - s0, std::chrono::seconds(6)) << "port " << port;
    auto stats = provider->stats();
    EXPECT_EQ(stats.exported, 0u);
    // A span that finds the queue full is dropped. Allowing for one full queue, at least 20000 -
    // 2048 = 17952 must be counted.
    EXPECT_GE(stats.dropped, 20000u - 2048u) << "port " << port;
  }
}

}  // namespace
}  // namespace castrel
