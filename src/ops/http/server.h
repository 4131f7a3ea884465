// The operations HTTP surface: /ping, /api/v1/health, /api/v1/ready,
// /metrics, a JSON not-found answer, fault recovery, request tracing and
// CORS. Requests run on the server's own threads, apart from the task loop;
// handlers that may block (readiness waits at most the store probe deadline)
// run on a small worker pool so that they never hold up /ping.
//
// Outside input is bounded: the request line (414), the header block and its
// field count (431), the body (413), the time from a request's first byte to
// its end and the idle time between requests on one connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "ops/http/health.h"
#include "ops/logging/logger.h"

namespace castrel {

struct HttpRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as received
  std::string header(const std::string& name) const;  // first value, any letter case; "" when absent
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::multimap<std::string, std::string> headers;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  // kInline: the handler never blocks and runs on the connection's own
  // thread; kOnWorkers: it may wait, and runs on the worker pool.
  enum class Runs { kOnWorkers, kInline };

  ~HttpServer();

  // Adds a route for an exact path.
  void Handle(const std::string& method, const std::string& path, Handler handler, Runs runs = Runs::kOnWorkers);

  // Binds listen.http.port on all interfaces, IPv6 and IPv4 (IPv4 alone,
  // logged, when the machine has no IPv6); port 0: any free port.
  Error Listen();
  // Listens when not yet bound, then serves until Stop; returns the listen
  // or serve error ("listen tcp :<port>: ...").
  Error Serve();
  void Stop();
  int port() const;  // the bound port, 0 before Listen
  std::string address() const;  // the bound address, "[::]:8080" or "0.0.0.0:8080"; "" before Listen

  // The full middleware chain for one request; what Serve runs.
  void Dispatch(const HttpRequest& req, HttpResponse& res) const;

  // The readiness check /api/v1/ready answers with, for other users of the
  // same verdict (the task loop pauses while it fails).
  Readiness CheckReady() const;
  // Drops the readiness check's cached successes: the next check probes.
  void ForgetReadiness();

 private:
  friend Result<std::unique_ptr<HttpServer>> NewHttpServer(const Config&, std::shared_ptr<const Logger>,
                                                           std::vector<std::shared_ptr<StoreProbe>>);
  HttpServer() = default;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the server: routes, middleware, metric registration (failure:
// "rpc error: code = Internal desc = <registry error>") and one readiness
// component per store probe (absent probes are skipped by readiness).
Result<std::unique_ptr<HttpServer>> NewHttpServer(const Config& cfg, std::shared_ptr<const Logger> logger,
                                                  std::vector<std::shared_ptr<StoreProbe>> stores);

}  // namespace castrel
