// castrel's local peer stack: the seven peer services the worker calls,
// served on one gRPC port from the same protocol files, over in-memory state,
// plus a small HTTP+JSON control interface to seed state, enqueue tasks,
// inject faults and read back state and the history of calls.
//
// Used by the castrel-devstack program and, in-process, by integration tests.
// Thread-safety: every service call and control request takes the state's
// single lock, so the state is always seen whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"

// Declared only: the gRPC headers cost every test that starts a stack
// several seconds of compile time, and only the services need them.
namespace google::protobuf {
class Message;
}
namespace grpc {
class Server;
class ServerContext;
class ServerCredentials;
class Service;
class Status;
}  // namespace grpc
namespace httplib {
class Server;
}

namespace castrel::devstack {

using nlohmann::json;

// The in-memory peers' data: named collections of JSON objects (see the
// README for their shapes), the call history and the pending faults.
class State {
 public:
  explicit State(std::string organization);

  // Control operations; each returns the JSON answer or an error text
  // meant for a 400 reply.
  Result<json> EnqueueTask(const json& body);
  Result<json> Seed(const json& body);
  Result<json> AddRecordFile(const json& body);
  Result<json> AddFault(const json& body);
  json Get(const std::string& collection, const std::string& id);  // null when absent
  json RecordFileOfRecord(const std::string& record_id);          // null when absent
  json Snapshot();
  json Calls(const std::string& method, std::int64_t since);
  // How many calls each method (full path) has had since the start or the
  // last Reset; unlike the history, never trimmed or cleared.
  json CallCounts();
  void ClearCalls();
  void ClearFaults();
  void Reset();

  // Serves one call: records it, applies a pending fault for its method,
  // then runs handler() under the lock. `method` is the full path.
  // Defined in services.h, the one place that calls it.
  template <class F>
  grpc::Status Serve(grpc::ServerContext* ctx, const std::string& method, const google::protobuf::Message& request,
                     F&& handler);

  // Helpers for the handlers; call with the lock held (inside Serve).
  json& Collection(const std::string& name) { return state_[name]; }
  json* Find(const std::string& collection, const std::string& key, const std::string& value);
  const std::string& organization() const { return organization_; }

 private:
  std::int64_t Record(const std::string& method, const google::protobuf::Message& request);
  void Finish(std::int64_t seq, const grpc::Status& s);
  bool ApplyFault(grpc::ServerContext* ctx, const std::string& method, grpc::Status* out);
  json Present(const std::string& collection, const json& item) const;
  Result<json> NormalizeTask(const json& body) const;

  std::mutex mu_;
  std::string organization_;
  json state_;       // guarded by mu_
  json calls_;       // guarded by mu_; the most recent kMaxCalls calls
  std::map<std::string, std::int64_t> call_counts_;  // guarded by mu_
  json faults_;      // guarded by mu_
  std::int64_t next_seq_ = 1;  // guarded by mu_
};

struct Options {
  std::string grpc_listen = "127.0.0.1:0";
  std::string control_listen = "127.0.0.1:0";  // empty: no control interface
  // Server credentials of the gRPC port; plaintext when absent.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  // The organisation that UpdateRecordsOrganization fills in.
  std::string organization = "00000000-0000-4000-8000-000000000001";
  // More control routes (the recognition back ends), added before the
  // collection routes so their paths win.
  std::function<void(httplib::Server&)> extra_routes;
  // Control routes that read the state (the web console), added likewise.
  std::function<void(httplib::Server&, State&)> state_routes;
};

class Devstack {
 public:
  static Result<std::unique_ptr<Devstack>> Start(const Options& options);
  ~Devstack();  // stops both servers

  int grpc_port() const { return grpc_port_; }
  int control_port() const { return control_port_; }
  // "127.0.0.1:<port>", ready to put into services.grpc hosts.
  std::string grpc_address() const;
  State& state() { return *state_; }

 private:
  Devstack();

  std::string host_;
  int grpc_port_ = 0;
  int control_port_ = 0;
  std::unique_ptr<State> state_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<httplib::Server> control_;
  std::thread control_thread_;
};

}  // namespace castrel::devstack
