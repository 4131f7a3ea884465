/*
 * Creates spans, decides which are sampled, and exports the finished ones in batches from a worker
 * thread. StartSpan fixes a span's identity and sampling; a sampled span collects data until End
 * moves it through OnEnd into a bounded queue, which the worker drains into the exporter. A mutex
 * guards the queue, the stop flag and the flush counters, and is released during an export.
 * Tracers and recording spans share ownership of their provider, so it outlives them. InitTracing
 * builds a provider from configuration and installs it globally; the traceparent functions carry
 * span identity across process boundaries.
 */
#include "ops/tracing/tracing.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/text.h"

namespace castrel {
namespace {

// Uses the wall clock because the exported times are Unix times, so a clock adjustment during a
// span shifts its measured length.
std::int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each thread has its own generator, so no lock is needed. One draw fills 8 bytes: a trace
// identifier takes two draws, a span identifier one. An all-zero result is drawn again because
// trace-context treats it as invalid.
template <std::size_t N>
std::array<std::uint8_t, N> RandomId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, N> id{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      auto v = rng();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; }));
  return id;
}

// Keeps keys unique through a linear search. A repeated key gets the new value but keeps its old
// position: setting a=3 on a=1, b=2 gives a=3, b=2.
void Upsert(Attributes& attrs, std::string key, AttributeValue value) {
  for (auto& [k, v] : attrs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  attrs.emplace_back(std::move(key), std::move(value));
}

// Decodes %XX only where two hex digits follow; anything else is copied as it stands. "a%20b"
// becomes "a b", while "50%" and "%zz" stay unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A recording span. It has no lock, so calls on one span must not overlap between threads. The
// shared provider pointer keeps the queue alive until the span has ended.
class SdkSpan final : public Span {
 public:
  SdkSpan(std::shared_ptr<TracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}
  // A span that was never ended explicitly is ended and queued here; after an explicit End this
  // does nothing.
  ~SdkSpan() override { End(); }

  void SetAttribute(std::string_view key, std::string_view value) override {
    if (!ended_) Upsert(data_.attributes, std::string(key), std::string(value));
  }
  void SetAttribute(std::string_view key, long long value) override {
    if (!ended_) Upsert(data_.attributes, std::string(key), value);
  }
  // Each error adds its own event, while the status keeps only the latest message. An empty Error
  // is ignored and does not clear an earlier one.
  void RecordError(const Error& err) override {
    if (ended_ || !err) return;
    data_.exception_events.emplace_back(NowUnixNano(), err.message());
    data_.error = err.message();
  }
  void End() override {
    if (ended_) return;
    // Set before data_ is moved out, so later setters and a second End leave the moved-from data
    // alone and the span is queued once.
    ended_ = true;
    data_.end_unix_nano = NowUnixNano();
    provider_->OnEnd(std::move(data_));
  }

 private:
  std::shared_ptr<TracerProvider> provider_;
  SpanData data_;
  bool ended_ = false;
};

class ScopedTracer final : public Tracer {
 public:
  ScopedTracer(std::shared_ptr<TracerProvider> provider, std::string scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  StartedSpan Start(const Context& ctx, std::string_view name, SpanKind kind, bool new_trace) override {
    return provider_->StartSpan(scope_, ctx, name, kind, new_trace);
  }

 private:
  std::shared_ptr<TracerProvider> provider_;
  std::string scope_;
};

}  // namespace

Result<TracerConfig> NewTracerConfig(std::string service_name, std::string environment, std::string host,
                                     Attributes extra_tags) {
  auto invalid = [](const char* what) {
    auto cause = Error::New(what);
    return Fail(Error::Wrap("validating config", cause));
  };
  if (service_name.empty()) return invalid("empty service name");
  if (environment.empty()) return invalid("empty environment");
  if (host.empty()) return invalid("empty host");
  TracerConfig cfg;
  cfg.service_name = std::move(service_name);
  cfg.environment = std::move(environment);
  cfg.agent_host = std::move(host);
  cfg.tags.emplace_back("service.environment", cfg.environment);
  // An extra tag named "service.environment" replaces the value set above but stays first in the
  // list.
  for (auto& [k, v] : extra_tags) Upsert(cfg.tags, std::move(k), std::move(v));
  return cfg;
}

// Later sources override earlier ones: the resource variable, the service name variable, the
// configured tags, and last cfg.service_name, which wins even over a tag with the key
// "service.name".
Attributes BuildResource(const TracerConfig& cfg) {
  Attributes attrs;
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = env;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      // `rest` moves on before any check, so skipping a bad entry cannot loop forever.
      // "a=1,b,c=x%2Cy" gives a as "1" and c as "x,y", and drops b.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;  // malformed entries are skipped
      auto key = TrimAsciiSpace(item.substr(0, eq));
      if (key.empty()) continue;
      // The split is at the first '=', so a value may itself contain one.
      Upsert(attrs, std::string(key), PercentDecode(TrimAsciiSpace(item.substr(eq + 1))));
    }
  }
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name) Upsert(attrs, "service.name", name);
  for (const auto& [k, v] : cfg.tags) Upsert(attrs, k, v);
  Upsert(attrs, "service.name", cfg.service_name);
  return attrs;
}

// The queue and its export worker. Producers call Push, and Flush and Stop wait for the worker,
// which alone uses the exporter.
class TracerProvider::Impl {
 public:
  Impl(const TracerConfig& cfg, const Attributes& resource, std::unique_ptr<SpanExporter> exporter,
       std::shared_ptr<const Logger> logger)
      : cfg_(cfg), resource_(resource), exporter_(std::move(exporter)), logger_(std::move(logger)) {
    worker_ = std::thread([this] { Run(); });
  }

  ~Impl() { Stop(); }

  // Wakes the worker only when a full batch is waiting; smaller amounts wait for the batch
  // timeout. The limit covers queued spans only: with the defaults 2048 can wait while another 512
  // are being exported. A refused span is counted as dropped.
  void Push(SpanData span) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_ && queue_.size() < cfg_.max_queue_size) {
        queue_.push_back(std::move(span));
        if (queue_.size() >= cfg_.max_export_batch_size) cv_.notify_one();
        return;
      }
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  // Takes a numbered ticket and waits until the worker has completed a pass that covers it. Spans
  // queued by other threads during the pass are exported too, which can lengthen the wait. Returns
  // at once if a stop has begun.
  void Flush() {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    auto ticket = ++flush_requested_;
    cv_.notify_one();
    done_cv_.wait(lock, [&] { return flush_done_ >= ticket || stopping_; });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      // One export timeout covers all that is left, not each batch. An export already running
      // started earlier, so its own deadline is no later than this one.
      stop_deadline_ = std::chrono::steady_clock::now() + cfg_.export_timeout;
    }
    cv_.notify_one();
    // Joins without holding mu_, since the worker needs the mutex to finish draining.
    if (worker_.joinable()) worker_.join();
    done_cv_.notify_all();
  }

  Stats stats() const { return {exported_.load(), dropped_.load()}; }

 private:
  // Wakes on a full batch, a flush, a stop or the batch timeout. The mutex is held everywhere
  // except while waiting and exporting.
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, cfg_.batch_timeout, [&] {
        return stopping_ || queue_.size() >= cfg_.max_export_batch_size || flush_requested_ > flush_done_;
      });
      // Read before draining, so a Flush that arrives during an export is not acknowledged by this
      // pass. If this pass serves ticket 1 and ticket 2 arrives, flush_done_ becomes 1 and the
      // wait condition is true at once for another pass.
      const auto flush_target = flush_requested_;
      // Drain in batches: everything on flush or stop, else what is there now.
      do {
        if (queue_.empty()) break;
        auto deadline = std::chrono::steady_clock::now() + cfg_.export_timeout;
        if (stopping_) {
          // Once the stop deadline has passed, the remaining spans are counted as dropped, so that
          // Stop does not go on through a long queue.
          if (std::chrono::steady_clock::now() >= stop_deadline_) {
            dropped_ += queue_.size();
            queue_.clear();
            break;
          }
          deadline = std::min(deadline, stop_deadline_);
        }
        // With the default batch of 512, flushing 1200 spans sends 512, 512 and 176. Without a
        // flush, one pass sends 512, the 688 left trigger the next pass at once, and the last 176
        // wait for the timeout.
        std::size_t n = std::min(queue_.size(), cfg_.max_export_batch_size);
        std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                    std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        // Released so that Push and End do not wait for the network. The batch has already left
        // the queue, so other threads cannot reach it.
        lock.unlock();
        Error err = exporter_->Export(resource_, batch, deadline);
        if (err) {
          // A failed batch is not queued again; its spans count as dropped.
          dropped_ += batch.size();
          if (logger_) logger_->Error(fmt::format("traces export: {}", err.message()));
        } else {
          exported_ += batch.size();
        }
        lock.lock();
      } while (stopping_ || flush_requested_ > flush_done_);
      flush_done_ = flush_target;
      done_cv_.notify_all();
      // Push refuses spans once stopping_ is set, so an empty queue stays empty and the worker can
      // leave.
      if (stopping_ && queue_.empty()) return;
    }
  }

  // Both references point into the owning TracerProvider. It declares impl_ after them, so impl_
  // is destroyed first and the worker has been joined before they go.
  const TracerConfig& cfg_;
  const Attributes& resource_;
  std::unique_ptr<SpanExporter> exporter_;
  std::shared_ptr<const Logger> logger_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<SpanData> queue_;                            // guarded by mu_
  bool stopping_ = false;                                 // guarded by mu_
  std::chrono::steady_clock::time_point stop_deadline_;   // guarded by mu_
  std::uint64_t flush_requested_ = 0, flush_done_ = 0;    // guarded by mu_
  std::atomic<std::uint64_t> exported_{0}, dropped_{0};
  std::thread worker_;  // last: started once the fields above exist
};

// resource_ is built from the member cfg_ because the parameter has been moved from by then. Impl
// also gets the members, since it keeps references to them.
TracerProvider::TracerProvider(TracerConfig cfg, std::unique_ptr<SpanExporter> exporter,
                               std::shared_ptr<const Logger> logger)
    : cfg_(std::move(cfg)), resource_(BuildResource(cfg_)) {
  impl_ = std::make_unique<Impl>(cfg_, resource_, std::move(exporter), std::move(logger));
}

// Defined here because destroying the unique_ptr needs the complete Impl type. Destruction stops
// the worker and exports what is queued, so it can block for up to the export timeout.
TracerProvider::~TracerProvider() = default;

// shared_from_this needs a provider owned by a shared_ptr; on any other it throws. StartSpan has
// the same precondition when a span is sampled.
std::shared_ptr<Tracer> TracerProvider::Tracer(std::string_view name) {
  return std::make_shared<ScopedTracer>(shared_from_this(), std::string(name));
}

// The result is always empty. Spans lost during the stop show in stats().
Error TracerProvider::Shutdown() {
  impl_->Stop();
  return {};
}

void TracerProvider::ForceFlush() { impl_->Flush(); }

TracerProvider::Stats TracerProvider::stats() const { return impl_->stats(); }

// A valid parent decides alone, so a trace is kept or left out as a whole. The ratio applies only
// to new traces.
bool TracerProvider::ShouldSample(const SpanContext& parent, const std::array<std::uint8_t, 16>& trace_id) const {
  if (parent.valid()) return parent.sampled;
  double ratio = cfg_.sampler_ratio;
  if (ratio >= 1) return true;
  // Written as a negation so that NaN also means no sampling.
  if (!(ratio > 0)) return false;
  // The low 8 bytes of the trace identifier, big-endian, less one bit, below
  // ratio * 2^63: the same identifier gets the same answer everywhere.
  std::uint64_t x = 0;
  for (int i = 8; i < 16; ++i) x = (x << 8) | trace_id[i];
  auto bound = static_cast<std::uint64_t>(ratio * 9223372036854775808.0);
  // With a ratio of 0.5 the bound is 2^62, so identifiers whose byte 8 is 0x7f or less are sampled
  // and those from 0x80 up are not.
  return (x >> 1) < bound;
}

StartedSpan TracerProvider::StartSpan(std::string_view scope, const Context& ctx, std::string_view name,
                                      SpanKind kind, bool new_trace) {
  // With new_trace the span in `ctx` is ignored: the new span gets a fresh trace identifier, no
  // parent and its own sampling decision.
  SpanContext parent = new_trace ? SpanContext{} : ctx.span();
  SpanContext sc;
  sc.trace_id = parent.valid() ? parent.trace_id : RandomId<16>();
  sc.span_id = RandomId<8>();
  sc.sampled = ShouldSample(parent, sc.trace_id);
  Context child = ctx.WithSpan(sc);
  // An unsampled span carries its identity to children and records nothing.
  if (!sc.sampled) return NoopTracer()->Start(child, name, kind, false);
  SpanData data;
  data.context = sc;
  if (parent.valid()) data.parent_span_id = parent.span_id;
  data.name = std::string(name);
  data.kind = kind;
  data.scope = std::string(scope);
  data.start_unix_nano = NowUnixNano();
  return {std::move(child), std::make_unique<SdkSpan>(shared_from_this(), std::move(data))};
}

void TracerProvider::OnEnd(SpanData span) { impl_->Push(std::move(span)); }

Result<std::shared_ptr<TracerProvider>> InitTracing(const Context& ctx, const Config& cfg,
                                                    std::shared_ptr<const Logger> logger) {
  if (!logger) logger = LoggerFromContext(ctx);
  TracingConfig main;
  // If there is no "main" entry, the default-constructed settings apply.
  if (auto it = cfg.infrastructure.tracing.find("main"); it != cfg.infrastructure.tracing.end()) main = it->second;
  if (!main.is_enabled) {
    logger->Info("Tracing disabled");
    // Disabled tracing is a success that holds a null pointer, so callers must check the pointer
    // as well as the result. The global provider is left as it was.
    return std::shared_ptr<TracerProvider>();
  }
  const char* env_version = std::getenv("VERSION");
  // An empty VERSION is treated like an unset one, and the application name takes its place.
  std::string version = env_version && *env_version ? env_version : main.application_name;
  auto fail = [&](Error err) {
    logger->Error(err.message());
    return Fail(std::move(err));
  };
  auto tc = NewTracerConfig(main.application_name, version, main.host, {{"service.version", version}});
  if (!tc) return fail(tc.error());
  tc->sampler_ratio = main.sampler_trace_id_ratio_based;
  auto exporter = NewOtlpGrpcExporter(fmt::format("{}:{}", tc->agent_host, tc->agent_port));
  if (!exporter) return fail(exporter.error());
  // Installed only after every step has succeeded, so an error return leaves the global provider
  // unchanged.
  auto provider = std::make_shared<TracerProvider>(std::move(*tc), std::move(*exporter), logger);
  SetGlobalTracerProvider(provider);
  logger->Info("Tracing enabled");
  return provider;
}

namespace {
std::mutex g_provider_mu;
std::shared_ptr<TracerProvider> g_provider;  // guarded by g_provider_mu

// Stores only the scope name and looks up the provider at each start, so such a tracer can be
// created before InitTracing runs. The local shared_ptr keeps the provider alive during the call
// even if another thread replaces it.
class GlobalScopedTracer final : public Tracer {
 public:
  explicit GlobalScopedTracer(std::string scope) : scope_(std::move(scope)) {}
  StartedSpan Start(const Context& ctx, std::string_view name, SpanKind kind, bool new_trace) override {
    if (auto provider = GlobalTracerProvider()) return provider->StartSpan(scope_, ctx, name, kind, new_trace);
    return NoopTracer()->Start(ctx, name, kind, new_trace);
  }

 private:
  std::string scope_;
};
}  // namespace

void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(g_provider_mu);
  g_provider = std::move(provider);
}

// Returns a copy made under the lock, so the caller's provider stays alive after a replacement.
std::shared_ptr<TracerProvider> GlobalTracerProvider() {
  std::lock_guard lock(g_provider_mu);
  return g_provider;
}

std::shared_ptr<Tracer> GlobalTracer(std::string_view name) {
  return std::make_shared<GlobalScopedTracer>(std::string(name));
}

// The flags field carries only the sampled bit, so other flags of an incoming header are not
// passed on.
std::string FormatTraceparent(const SpanContext& sc) {
  return fmt::format("00-{}-{}-{}", EncodeHex(sc.trace_id), EncodeHex(sc.span_id), sc.sampled ? "01" : "00");
}

std::optional<SpanContext> ParseTraceparent(std::string_view h) {
  // Writes one byte for every two digits with no bounds check, so `out` must have room: 32 digits
  // fill the 16-byte trace identifier.
  auto bytes = [](std::string_view s, std::uint8_t* out) {
    // Upper case is not valid trace-context.
    if (std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'F'; })) return false;
    auto decoded = DecodeHex(s);
    if (!decoded) return false;
    std::copy(decoded->begin(), decoded->end(), out);
    return true;
  };
  h = TrimAsciiSpace(h);
  // The fixed part has 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the dashes at 2, 35
  // and 52. The length test comes first because it makes the indexing valid.
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  std::uint8_t version = 0, flags = 0;
  if (!bytes(h.substr(0, 2), &version) || version == 0xff) return std::nullopt;
  if (version == 0 && h.size() != 55) return std::nullopt;
  // A later version may add fields after the flags, but only behind another dash. They are
  // ignored.
  if (version != 0 && h.size() > 55 && h[55] != '-') return std::nullopt;
  SpanContext sc;
  if (!bytes(h.substr(3, 32), sc.trace_id.data()) || !bytes(h.substr(36, 16), sc.span_id.data()) ||
      !bytes(h.substr(53, 2), &flags))
    return std::nullopt;
  if (!sc.valid() || std::all_of(sc.span_id.begin(), sc.span_id.end(), [](auto b) { return b == 0; }))
    return std::nullopt;
  // Only the lowest bit counts: flags 01 and 03 mean sampled, 02 does not.
  sc.sampled = flags & 1;
  return sc;
}

}  // namespace castrel
