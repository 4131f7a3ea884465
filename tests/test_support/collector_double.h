// An OTLP trace collector double: a real TraceService gRPC server on a
// loopback port that keeps every export request.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "otlp/trace_service.grpc.pb.h"

namespace castrel::testing {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otlp = opentelemetry::proto::trace::v1;

class CollectorDouble final : public collector::TraceService::Service {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port).
  explicit CollectorDouble(const std::string& address) {
    grpc::ServerBuilder b;
    b.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~CollectorDouble() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  bool ok() const { return server_ && port_ > 0; }
  int port() const { return port_; }

  grpc::Status Export(grpc::ServerContext*, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    std::lock_guard l(mu_);
    requests_.push_back(*req);
    cv_.notify_all();
    return grpc::Status::OK;
  }

  struct Received {
    otlp::Span span;
    std::string scope;
    std::map<std::string, std::string> resource;
  };
  std::vector<Received> spans() const {
    std::lock_guard l(mu_);
    std::vector<Received> out;
    for (const auto& req : requests_)
      for (const auto& rs : req.resource_spans()) {
        std::map<std::string, std::string> resource;
        for (const auto& kv : rs.resource().attributes()) resource[kv.key()] = kv.value().string_value();
        for (const auto& ss : rs.scope_spans())
          for (const auto& s : ss.spans()) out.push_back({s, ss.scope().name(), resource});
      }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<collector::ExportTraceServiceRequest> requests_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace castrel::testing
