#include "ops/http/server.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "ops/metrics/metrics.h"
#include "ops/tracing/tracing.h"

namespace castrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Bounds on what one client may make the server hold. The header limits are
// those of common front servers; the surface's own requests are a few
// hundred bytes and carry no body.
constexpr std::size_t kMaxRequestLine = 8 * 1024;   // more: 414
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;  // fields, more: 431
constexpr std::size_t kMaxHeaderFields = 100;       // more: 431
constexpr std::size_t kMaxBody = 64 * 1024;         // more: 413; bodies are read and dropped
constexpr std::size_t kMaxConnections = 1024;       // more: closed at once
constexpr std::size_t kReadChunk = 4096;
// After an error answer the rest of what the client sends is read and dropped
// for a while, so that closing does not reset the connection before the
// client has read the answer.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr int kWorkers = 8;  // blocking handlers (readiness, /metrics)
// How often each event loop looks for connections past their deadline.
constexpr auto kSweepPeriod = std::chrono::milliseconds(250);

constexpr const char* kJson = "application/json; charset=UTF-8";

const char* StatusText(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return code >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

void JsonError(HttpResponse& res, int code, std::string_view message) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = message;
  res.status = code;
  res.content_type = kJson;
  res.body = body.dump();
}

// Up to 4096 bytes of the recovering thread's stack.
std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && symbols && out.size() < 4096; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  if (out.size() > 4096) out.resize(4096);
  return out;
}

// Reads one request into an HttpRequest, refusing oversized or unknown
// input as it goes; the body is counted and dropped.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(static_cast<std::uint32_t>(kMaxRequestLine + kMaxHeaderBytes));
    body_limit(kMaxBody);
  }

  HttpRequest request;
  std::string target;
  bool line_seen = false, line_too_long = false;

 private:
  void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target_text,
                       int, error_code& ec) override {
    switch (method) {
      case http::verb::get: case http::verb::head: case http::verb::post: case http::verb::put:
      case http::verb::delete_: case http::verb::options: case http::verb::patch: case http::verb::connect:
      case http::verb::trace:
        break;
      default:
        ec = http::error::bad_method;
        return;
    }
    line_seen = true;
    if (method_text.size() + target_text.size() + 11 > kMaxRequestLine) {
      line_too_long = true;
      ec = http::error::header_limit;
      return;
    }
    request.method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    header_bytes_ += name.size() + value.size() + 4;
    if (++fields_ > kMaxHeaderFields || header_bytes_ > kMaxHeaderBytes) {
      ec = http::error::header_limit;
      return;
    }
    request.headers.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  std::size_t fields_ = 0, header_bytes_ = 0;
};

// The path of a request target: the query left out, %XX escapes decoded.
std::string TargetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 && hex(target[i + 2]) >= 0) {
      out += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

// The answer to a request the parser refused; 0: close without one.
int RefusalStatus(const error_code& ec, const RequestParser& parser, const beast::flat_buffer& buffer) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    if (parser.line_too_long) return 414;
    if (parser.line_seen) return 431;
    // The request line itself has no end in sight: the URI is too long.
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    return data.substr(0, kMaxRequestLine).find("\r\n") == std::string_view::npos ? 414 : 431;
  }
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;  // the client left
  if (ec.category() == make_error_code(http::error::bad_method).category()) return 400;
  return 0;  // time-out, reset
}

std::string FormatResponse(const HttpResponse& res, bool head, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} ", res.status);
  const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : res.headers) fmt::format_to(std::back_inserter(out), "{}: {}\r\n", k, v);
  const bool has_body = !res.body.empty() || !res.content_type.empty();
  if (has_body) fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", res.content_type.empty() ? kJson : res.content_type);
  if (has_body || (res.status != 204 && res.status >= 200))
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += res.body;
  return out;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoringAsciiCase(k, name)) return v;
  return "";
}

class HttpServer::Impl {
 public:
  int listen_port = 0;  // listen.http.port
  std::chrono::steady_clock::duration read_timeout, idle_timeout;
  std::shared_ptr<const Logger> logger;
  std::shared_ptr<Tracer> tracer = GlobalTracer("tavo_api");
  struct Route {
    Handler handler;
    Runs runs;
  };
  std::map<std::string, std::map<std::string, Route>> routes;  // path -> method -> handler; fixed after start
  std::vector<std::string> cors_origins;
  std::unique_ptr<ExtendedHealthCheckService> health;
  int port = 0;
  bool bound = false;
  std::string address;  // set with bound
  std::atomic<bool> stop_requested{false};
  std::atomic<std::size_t> connections{0};
  HttpServer* self = nullptr;

  class Session;
  // One single-threaded event loop per core: connections are spread over
  // them and never need a lock. Each loop checks its connections' deadlines
  // a few times a second rather than arming a timer for every read and
  // write. Declared last but the pool: sessions still queued are destroyed
  // with their loop, after everything they refer to.
  struct Loop {
    std::list<Session*> sessions;  // those started, touched only on the loop's thread
    net::io_context context{1};
    net::executor_work_guard<net::io_context::executor_type> keep_running = net::make_work_guard(context);
    net::steady_timer sweep{context};
    bool sweeping = false;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::size_t next_loop = 0;
  net::thread_pool workers{kWorkers};

  void Recover(std::string_view what, HttpResponse& res) const {
    PlainLog(PlainLevel::kError, fmt::format("[PANIC RECOVER] {} {}\n", what, StackText()));
    res = HttpResponse{};
    JsonError(res, 500, "Internal Server Error");
  }

  // Returns true when the request was answered (a pre-flight request).
  bool Cors(const HttpRequest& req, HttpResponse& res) const {
    const bool preflight = req.method == "OPTIONS";
    res.headers.emplace("Vary", "Origin");
    if (preflight) {
      res.headers.emplace("Vary", "Access-Control-Request-Method");
      res.headers.emplace("Vary", "Access-Control-Request-Headers");
    }
    const std::string origin = req.header("Origin");
    std::string allowed;
    if (!origin.empty()) {
      for (const auto& o : cors_origins)
        if (o == "*" || o == origin) {
          allowed = o;
          break;
        }
    }
    if (!allowed.empty()) {
      // No credentials: nothing here reads cookies or authorisation, and a
      // "*" origin with credentials would let any page read the answers.
      res.headers.emplace("Access-Control-Allow-Origin", allowed);
      if (!preflight) {
        res.headers.emplace("Access-Control-Expose-Headers", "Content-Type,Content-Length");
      } else {
        res.headers.emplace("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS");
        res.headers.emplace("Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization");
      }
    }
    if (!preflight) return false;
    res.status = 204;
    return true;
  }

  void Route(const HttpRequest& req, HttpResponse& res) const {
    auto path = routes.find(req.path);
    if (path == routes.end()) return JsonError(res, 404, "Method not found");
    auto handler = path->second.find(req.method);
    if (handler == path->second.end()) return JsonError(res, 405, "Method Not Allowed");
    handler->second.handler(req, res);
  }

  // Whether the request may wait (a registered handler that may block).
  bool RunsOnWorkers(const HttpRequest& req) const {
    auto path = routes.find(req.path);
    if (path == routes.end() || req.method == "OPTIONS") return false;
    auto handler = path->second.find(req.method);
    return handler != path->second.end() && handler->second.runs == Runs::kOnWorkers;
  }

  void Accept();
  void Sweep(Loop& loop);
  void Log(std::string_view msg, const error_code& ec) const { logger->Warn(msg, {{"error", ec.message()}}); }

  void Chain(const HttpRequest& req, HttpResponse& res) const {
    static const std::set<std::string, std::less<>> untraced = {"/", "/api/v1/health", "/metrics",
                                                                "/api/v1/ready"};
    if (untraced.contains(req.path)) {
      if (!Cors(req, res)) Route(req, res);
      return;
    }
    Context ctx = Context::Background();
    if (auto parent = ParseTraceparent(req.header("traceparent"))) ctx = ctx.WithSpan(*parent);
    const bool known = routes.contains(req.path);
    auto started = tracer->Start(ctx, known ? req.path : fmt::format("HTTP {} route not found", req.method),
                                 SpanKind::kServer);
    started.span->SetAttribute("http.server_name", "tavo_api");
    started.span->SetAttribute("http.method", req.method);
    started.span->SetAttribute("http.target", req.path);
    if (known) started.span->SetAttribute("http.route", req.path);
    try {
      if (!Cors(req, res)) Route(req, res);
    } catch (...) {
      started.span->SetAttribute("http.status_code", 500LL);
      started.span->RecordError(Error::New("handler fault"));
      throw;
    }
    started.span->SetAttribute("http.status_code", static_cast<long long>(res.status));
    if (res.status >= 500) started.span->RecordError(Error::Format("HTTP status {}", res.status));
  }
};

// One connection: reads requests one after another, answers each in order,
// and closes on an error, a time-out or the client's wish.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, Loop& loop, tcp::socket socket)
      : server_(server), loop_(loop), socket_(std::move(socket)) {
    ++server_.connections;
  }
  ~Session() {
    if (registered_) loop_.sessions.erase(position_);
    --server_.connections;
  }

  // On the loop's thread.
  void Start() {
    position_ = loop_.sessions.insert(loop_.sessions.end(), this);
    registered_ = true;
    if (!loop_.sweeping) server_.Sweep(loop_);
    ReadRequest();
  }

  // Ends the connection when its deadline has passed; the operation in
  // flight then fails and lets go of the session.
  void CloseIfLate(std::chrono::steady_clock::time_point now) {
    if (now >= deadline_) Close();
  }

 private:
  // The first byte of a request may take the idle time-out to arrive; from
  // there the whole request has the read time-out.
  void ReadRequest() {
    parser_.emplace();
    if (buffer_.size() > 0) return ReadRest();
    deadline_ = std::chrono::steady_clock::now() + server_.idle_timeout;
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadRest();
    });
  }

  void ReadRest() {
    deadline_ = std::chrono::steady_clock::now() + server_.read_timeout;
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->OnRequest(ec); });
  }

  void OnRequest(const error_code& ec) {
    if (ec) {
      const int status = RefusalStatus(ec, *parser_, buffer_);
      if (status == 0) return Close();
      HttpResponse res;
      JsonError(res, status, StatusText(status));
      return Write(res, false, true);
    }
    HttpRequest req = std::move(parser_->request);
    req.path = TargetPath(parser_->target);
    const bool head = req.method == "HEAD", keep_alive = parser_->keep_alive();
    if (!server_.RunsOnWorkers(req)) {
      HttpResponse res;
      server_.self->Dispatch(req, res);
      return Write(res, head, !keep_alive);
    }
    net::post(server_.workers, [self = shared_from_this(), req = std::move(req), head, keep_alive] {
      auto res = std::make_shared<HttpResponse>();
      self->server_.self->Dispatch(req, *res);
      net::post(self->socket_.get_executor(), [self, res, head, keep_alive] { self->Write(*res, head, !keep_alive); });
    });
  }

  void Write(const HttpResponse& res, bool head, bool close) {
    out_ = FormatResponse(res, head, close);
    deadline_ = std::chrono::steady_clock::now() + server_.read_timeout;
    net::async_write(socket_, net::buffer(out_), [self = shared_from_this(), close](error_code ec, std::size_t) {
      self->out_.clear();
      if (ec) return self->Close();
      if (close) return self->Linger();
      self->ReadRequest();
    });
  }

  // Ends the connection after an answer: no more sending, then what the
  // client still sends is dropped (bounded in bytes and time) before closing.
  void Linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_ = std::chrono::steady_clock::now() + kLingerTime;
    buffer_.clear();
    DrainSome();
  }
  void DrainSome() {
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kLingerBytes) return self->Close();
      self->DrainSome();
    });
  }

  void Close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  HttpServer::Impl& server_;
  Loop& loop_;
  tcp::socket socket_;
  std::chrono::steady_clock::time_point deadline_;
  std::list<Session*>::iterator position_;
  bool registered_ = false;
  // Holds at most one request header (the parser refuses a longer one) and
  // whatever of the next request came with it.
  beast::flat_buffer buffer_{kMaxRequestLine + kMaxHeaderBytes + kReadChunk};
  std::optional<RequestParser> parser_;
  std::string out_;
  std::size_t drained_ = 0;
};

void HttpServer::Impl::Sweep(Loop& loop) {
  loop.sweeping = !loop.sessions.empty();
  if (!loop.sweeping) return;
  loop.sweep.expires_after(kSweepPeriod);
  loop.sweep.async_wait([this, &loop](error_code ec) {
    if (ec) return;
    const auto now = std::chrono::steady_clock::now();
    for (Session* s : loop.sessions) s->CloseIfLate(now);  // closing never runs a handler here
    Sweep(loop);
  });
}

void HttpServer::Impl::Accept() {
  auto& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor->async_accept(loop.context.get_executor(), [this, &loop](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: wait a little instead of spinning.
      Log("accepting a connection failed", ec);
      auto timer = std::make_shared<net::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](error_code) { Accept(); });
      return;
    }
    if (connections >= kMaxConnections) {
      error_code ignored;
      socket.close(ignored);
    } else {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      net::post(loop.context, [s = std::make_shared<Session>(*this, loop, std::move(socket))] { s->Start(); });
    }
    Accept();
  });
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(const std::string& method, const std::string& path, Handler handler, Runs runs) {
  impl_->routes[path][method] = {std::move(handler), runs};
}

void HttpServer::Dispatch(const HttpRequest& req, HttpResponse& res) const {
  try {
    impl_->Chain(req, res);
  } catch (const std::exception& e) {
    impl_->Recover(e.what(), res);
  } catch (...) {
    impl_->Recover("unknown fault", res);
  }
}

Error HttpServer::Listen() {
  if (impl_->bound) return {};
  const int want = impl_->listen_port;
  auto& loop = impl_->loops.front()->context;
  error_code ec;
  // One dual-stack socket takes both families; a machine without IPv6
  // refuses the family or the address, and then IPv4 alone is served.
  tcp::acceptor acceptor(loop);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({net::ip::address_v6::any(), static_cast<unsigned short>(want)}, ec);
  if (ec == net::error::address_family_not_supported || ec == boost::system::errc::address_not_available ||
      (ec && !acceptor.is_open())) {
    impl_->logger->Warn("IPv6 is not available: the HTTP server listens on IPv4 only", {{"error", ec.message()}});
    acceptor = tcp::acceptor(loop);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind({net::ip::address_v4::any(), static_cast<unsigned short>(want)}, ec);
  }
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error::Format("listen tcp :{}: bind: {}", want, std::strerror(ec.value()));
  impl_->port = acceptor.local_endpoint().port();
  const auto at = acceptor.local_endpoint().address();
  impl_->address = at.is_v6() ? fmt::format("[{}]:{}", at.to_string(), impl_->port)
                              : fmt::format("{}:{}", at.to_string(), impl_->port);
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->bound = true;
  return {};
}

Error HttpServer::Serve() {
  if (auto err = Listen()) return err;
  auto& impl = *impl_;
  net::post(impl.loops.front()->context, [&impl] { impl.Accept(); });
  auto run = [&impl](net::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        impl.logger->Error("HTTP server fault", {{"error", e.what()}});
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl.loops.size(); ++i) threads.emplace_back(run, std::ref(impl.loops[i]->context));
  run(impl.loops.front()->context);
  for (auto& t : threads) t.join();
  return {};
}

void HttpServer::Stop() {
  if (!impl_) return;
  impl_->stop_requested = true;
  // A loop stopped before it runs returns at once when it does.
  for (auto& loop : impl_->loops) loop->context.stop();
}

int HttpServer::port() const { return impl_->port; }

Readiness HttpServer::CheckReady() const { return impl_->health->CheckReady(); }

void HttpServer::ForgetReadiness() { impl_->health->ForgetSuccesses(); }

std::string HttpServer::address() const { return impl_->address; }

Result<std::unique_ptr<HttpServer>> NewHttpServer(const Config& cfg, std::shared_ptr<const Logger> logger,
                                                  std::vector<std::shared_ptr<StoreProbe>> stores) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->impl_ = std::make_unique<HttpServer::Impl>();
  auto& impl = *s->impl_;
  impl.listen_port = cfg.listen.http_port;
  impl.logger = logger ? std::move(logger) : NopLogger();
  impl.cors_origins = cfg.listen.cors_allow_origin;
  auto positive_or = [](Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; };
  impl.read_timeout = positive_or(cfg.listen.read_timeout, ListenConfig{}.read_timeout);
  impl.idle_timeout = positive_or(cfg.listen.idle_timeout, ListenConfig{}.idle_timeout);
  impl.self = s.get();
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < cores; ++i) {
    impl.loops.push_back(std::make_unique<HttpServer::Impl::Loop>());
  }

  s->Handle("GET", "/ping", [](const HttpRequest&, HttpResponse& res) { res.status = 204; }, HttpServer::Runs::kInline);
  if (auto err = RegisterMetrics())
    return Fail(Error::WithCause("rpc error: code = Internal desc = " + err.message(), err));

  std::vector<std::shared_ptr<MonitoredService>> components;
  for (auto& store : stores)
    components.push_back(std::make_shared<S3HealthCheckService>(std::move(store), "FAIL", impl.logger));
  impl.health = std::make_unique<ExtendedHealthCheckService>(std::move(components), impl.logger);

  s->Handle("GET", "/api/v1/health", [](const HttpRequest&, HttpResponse& res) {
    res.content_type = kJson;
    res.body = "\"\"";
  }, HttpServer::Runs::kInline);
  s->Handle("GET", "/api/v1/ready", [health = impl.health.get()](const HttpRequest&, HttpResponse& res) {
    auto ready = health->CheckReady();
    res.status = ready.http_status;
    res.content_type = kJson;
    res.body = std::move(ready.body);
  });
  s->Handle("GET", "/metrics", [](const HttpRequest&, HttpResponse& res) {
    res.content_type = metrics::kTextContentType;
    res.body = metrics::DefaultRegistry().Expose();
  });

  return s;
}

}  // namespace castrel
