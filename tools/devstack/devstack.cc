/*
 * Brings up the gRPC peers and the HTTP control interface over one shared State, and takes both
 * down again. Start builds the state, the services over it and the gRPC server, and only then the
 * control server, whose health route reports the gRPC port already bound. A control request passes
 * through Routes to a State method and returns as JSON through Answer. When Start fails, the
 * half-built Devstack is dropped, so the destructor has to cope with members never set.
 */
#include "devstack/devstack.h"

#include <httplib.h>

#include <climits>

#include "devstack/serve.h"
#include "devstack/services.h"

namespace castrel::devstack {
namespace {

// Splits at the last colon, so the colons of an IPv6 host stay in the host: "[::1]:8080" gives
// "::1" and 8080. The brackets go because the control server binds to a bare host; grpc_address()
// puts them back.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("address {:?} lacks a port", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    // stoi throws when no number follows the colon or it overflows an int; both become the error
    // below.
    return std::make_pair(host, std::stoi(addr.substr(colon + 1)));
  } catch (const std::exception&) {
    return Failf("address {:?} has a bad port", addr);
  }
}

void Answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Invalid UTF-8 in a string is replaced, where dump's default would throw in the middle of an
  // answer.
  res.set_content(body.dump(2, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

// A failed Result becomes a 400 with its message. Routes that add something pass 201 as ok_status.
void AnswerResult(httplib::Response& res, const Result<json>& r, int ok_status = 200) {
  if (r) return Answer(res, ok_status, *r);
  Answer(res, 400, {{"error", r.error().message()}});
}

// Parses the request body as JSON, answering 400 when it is not.
bool Body(const httplib::Request& req, httplib::Response& res, json* out) {
  *out = json::parse(req.body, nullptr, false);
  // With exceptions turned off, parse reports bad input as a discarded value. On false the answer
  // is already written, so the caller must not write another.
  if (!out->is_discarded()) return true;
  Answer(res, 400, {{"error", "the body is not JSON"}});
  return false;
}

// The order of registration matters, as httplib takes the first pattern that matches: "/state" and
// "/calls/counts" would also fit the collection patterns, which therefore come last. The handlers
// hold `state` by reference, so it must outlive the server, while grpc_address is copied because
// Start passes a temporary.
void Routes(httplib::Server& svr, State& state, const std::string& grpc_address) {
  svr.Get("/health", [&, grpc_address](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, {{"status", "ok"}, {"grpc", grpc_address}});
  });
  svr.Post("/tasks", [&](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (Body(req, res, &body)) AnswerResult(res, state.EnqueueTask(body), 201);
  });
  svr.Post("/record-files", [&](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (Body(req, res, &body)) AnswerResult(res, state.AddRecordFile(body), 201);
  });
  svr.Post("/seed", [&](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (Body(req, res, &body)) AnswerResult(res, state.Seed(body));
  });
  svr.Post("/faults", [&](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (Body(req, res, &body)) AnswerResult(res, state.AddFault(body), 201);
  });
  svr.Delete("/faults", [&](const httplib::Request&, httplib::Response& res) {
    state.ClearFaults();
    Answer(res, 200, json::object());
  });
  svr.Get("/state", [&](const httplib::Request&, httplib::Response& res) { Answer(res, 200, state.Snapshot()); });
  svr.Get("/calls", [&](const httplib::Request& req, httplib::Response& res) {
    std::int64_t since = 0;
    // Without the parameter `since` stays 0; text that does not begin with a number gives 0 too.
    if (req.has_param("since")) since = std::atoll(req.get_param_value("since").c_str());
    Answer(res, 200, {{"calls", state.Calls(req.get_param_value("method"), since)}});
  });
  svr.Get("/calls/counts", [&](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, {{"counts", state.CallCounts()}});
  });
  svr.Delete("/calls", [&](const httplib::Request&, httplib::Response& res) {
    state.ClearCalls();
    Answer(res, 200, json::object());
  });
  svr.Post("/reset", [&](const httplib::Request&, httplib::Response& res) {
    state.Reset();
    Answer(res, 200, json::object());
  });
  svr.Get(R"(/records/([^/]+)/file)", [&](const httplib::Request& req, httplib::Response& res) {
    json file = state.RecordFileOfRecord(req.matches[1]);
    if (file.is_null()) return Answer(res, 404, {{"error", "record not found"}});
    Answer(res, 200, file);
  });
  // GET /<collection>/<id> for every keyed collection (tasks, records, ...).
  svr.Get(R"(/([a-z_-]+)/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string collection = req.matches[1];
    // Paths may be spelt with dashes where the keys have underscores: "record-files" looks up
    // "record_files".
    std::replace(collection.begin(), collection.end(), '-', '_');
    json item = state.Get(collection, req.matches[2]);
    if (item.is_null()) return Answer(res, 404, {{"error", "record not found"}});
    Answer(res, 200, item);
  });
  svr.Get(R"(/([a-z_-]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string collection = req.matches[1];
    std::replace(collection.begin(), collection.end(), '-', '_');
    json all = state.Snapshot();
    // Checked before indexing, because operator[] on a missing key would insert a null and the
    // answer would be a 200.
    if (!all.contains(collection)) return Answer(res, 404, {{"error", "no such collection"}});
    Answer(res, 200, all[collection]);
  });
}

}  // namespace

Result<std::unique_ptr<Devstack>> Devstack::Start(const Options& options) {
  std::unique_ptr<Devstack> d(new Devstack());
  auto grpc_addr = SplitHostPort(options.grpc_listen);
  if (!grpc_addr) return Fail(grpc_addr.error());
  d->host_ = grpc_addr->first;
  d->state_ = std::make_unique<State>(options.organization);
  d->services_ = NewServices(*d->state_);

  grpc::ServerBuilder builder;
  // gRPC refuses received messages above 4 MB by default; this lifts the limit.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  // gRPC shares ports by default: a second stack on the same address must
  // fail to start, not split the calls with the first.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Port 0 asks for any free port. The one chosen is written to grpc_port_ during BuildAndStart
  // and stays 0 if binding fails, hence the double check below.
  builder.AddListeningPort(options.grpc_listen,
                           options.credentials ? options.credentials : grpc::InsecureServerCredentials(),
                           &d->grpc_port_);
  // The builder takes plain pointers and the Devstack keeps ownership. services_ is declared
  // before server_, so the services are destroyed after the server that calls them.
  for (auto& s : d->services_) builder.RegisterService(s.get());
  d->server_ = builder.BuildAndStart();
  if (!d->server_ || d->grpc_port_ == 0) return Failf("cannot serve gRPC on {}", options.grpc_listen);

  if (!options.control_listen.empty()) {
    auto ctl = SplitHostPort(options.control_listen);
    if (!ctl) return Fail(ctl.error());
    d->control_ = std::make_unique<httplib::Server>();
    ExclusivePort(*d->control_);
    if (options.extra_routes) options.extra_routes(*d->control_);
    if (options.state_routes) options.state_routes(*d->control_, *d->state_);
    Routes(*d->control_, *d->state_, d->grpc_address());
    // bind_to_any_port returns the port or -1, bind_to_port only a bool. Both are brought to one
    // form, a positive port or -1, for the check below.
    d->control_port_ = ctl->second == 0 ? d->control_->bind_to_any_port(ctl->first)
                                        : (d->control_->bind_to_port(ctl->first, ctl->second) ? ctl->second : -1);
    if (d->control_port_ <= 0) return Failf("cannot serve the control interface on {}", options.control_listen);
    // Started last, with the routes in place and the port bound, so control_port() is valid once
    // Start returns. An earlier failure leaves the thread unjoinable, which the destructor tests
    // for.
    d->control_thread_ = ServeAfterBind(*d->control_);
  }
  return d;
}

Devstack::Devstack() = default;

// The control server goes first and its thread is joined, so no handler still uses the state when
// the members are destroyed. Either server may be null: control_ without a control address, both
// after an early failure in Start.
Devstack::~Devstack() {
  if (control_) {
    control_->stop();
    if (control_thread_.joinable()) control_thread_.join();
  }
  // Calls held by injected delays are cancelled at the deadline.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
}

std::string Devstack::grpc_address() const {
  // A colon in the host means IPv6, which needs brackets before a port: "::1" with port 5000 gives
  // "[::1]:5000". The port is the bound one, even if 0 was asked for.
  bool v6 = host_.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", host_, grpc_port_) : fmt::format("{}:{}", host_, grpc_port_);
}

}  // namespace castrel::devstack
