#include "ops/http/server.h"

#include <execinfo.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "ops/metrics/metrics.h"
#include "ops/tracing/tracing.h"

namespace castrel {
namespace {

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

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoringAsciiCase(k, name)) return v;
  return "";
}

class HttpServer::Impl {
 public:
  int listen_port = 0;  // listen.http.port
  std::shared_ptr<const Logger> logger;
  std::shared_ptr<Tracer> tracer = GlobalTracer("tavo_api");
  std::map<std::string, std::map<std::string, Handler>> routes;  // path -> method -> handler; fixed after start
  std::vector<std::string> cors_origins;
  std::unique_ptr<ExtendedHealthCheckService> health;
  httplib::Server server;
  int port = 0;
  bool bound = false;
  std::atomic<bool> serving{false}, stop_requested{false};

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
      res.headers.emplace("Access-Control-Allow-Origin", allowed);
      res.headers.emplace("Access-Control-Allow-Credentials", "true");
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
    handler->second(req, res);
  }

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

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  impl_->routes[path][method] = std::move(handler);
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
  errno = 0;
  int got = want == 0 ? impl_->server.bind_to_any_port("0.0.0.0")
                      : (impl_->server.bind_to_port("0.0.0.0", want) ? want : -1);
  if (got < 0) {
    int e = errno;
    return Error::Format("listen tcp :{}: bind: {}", want, e ? std::strerror(e) : "cannot bind");
  }
  impl_->port = got;
  impl_->bound = true;
  return {};
}

Error HttpServer::Serve() {
  if (auto err = Listen()) return err;
  impl_->serving = true;
  bool clean = impl_->stop_requested || impl_->server.listen_after_bind();
  impl_->serving = false;
  if (!clean) return Error::Format("serve tcp :{}: server stopped", impl_->port);
  return {};
}

void HttpServer::Stop() {
  if (!impl_) return;
  impl_->stop_requested = true;
  // A stop that comes while Serve is still starting must wait for the
  // server to run, or the server would never see it.
  while (impl_->serving && !impl_->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
}

int HttpServer::port() const { return impl_->port; }

Result<std::unique_ptr<HttpServer>> NewHttpServer(const Config& cfg, std::shared_ptr<const Logger> logger,
                                                  std::vector<std::shared_ptr<StoreProbe>> stores) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->impl_ = std::make_unique<HttpServer::Impl>();
  auto& impl = *s->impl_;
  impl.listen_port = cfg.listen.http_port;
  impl.logger = logger ? std::move(logger) : NopLogger();
  impl.cors_origins = cfg.listen.cors_allow_origin;

  s->Handle("GET", "/ping", [](const HttpRequest&, HttpResponse& res) { res.status = 204; });
  if (auto err = RegisterMetrics())
    return Fail(Error::WithCause("rpc error: code = Internal desc = " + err.message(), err));

  std::vector<std::shared_ptr<MonitoredService>> components;
  for (auto& store : stores)
    components.push_back(std::make_shared<S3HealthCheckService>(std::move(store), "FAIL", impl.logger));
  impl.health = std::make_unique<ExtendedHealthCheckService>(std::move(components), impl.logger);

  s->Handle("GET", "/api/v1/health", [](const HttpRequest&, HttpResponse& res) {
    res.content_type = kJson;
    res.body = "\"\"";
  });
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

  // The surface is small: a few workers serve it, and bodies are never read.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  impl.server.set_payload_max_length(64 * 1024);
  // Headers and body go out in separate writes: without this, Nagle and
  // delayed acknowledgements hold every answer with a body for tens of ms.
  impl.server.set_tcp_nodelay(true);
  // Address reuse only: the library's default also sets SO_REUSEPORT, which
  // would let a second worker share a taken port instead of failing.
  impl.server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  HttpServer* self = s.get();
  impl.server.set_pre_routing_handler([self](const httplib::Request& r, httplib::Response& out) {
    HttpRequest req{r.method, r.path, {r.headers.begin(), r.headers.end()}};
    HttpResponse res;
    self->Dispatch(req, res);
    out.status = res.status;
    for (const auto& [k, v] : res.headers) out.headers.emplace(k, v);
    if (!res.body.empty() || !res.content_type.empty())
      out.set_content(res.body, res.content_type.empty() ? kJson : res.content_type.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });
  // Requests the server rejects before routing (bad request line, headers
  // too large, unknown method) still get the JSON error body.
  impl.server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& out) {
    if (!out.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    HttpResponse res;
    JsonError(res, out.status, StatusText(out.status));
    out.set_content(res.body, kJson);
    return httplib::Server::HandlerResponse::Handled;
  }));
  return s;
}

}  // namespace castrel
