// The runtime's own long-lived parts as Components (ports/component.h), for
// RunningServices' list (runtime/component_list.h).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "ops/http/server.h"
#include "ops/logging/logger.h"
#include "ports/component.h"
#include "runtime/castrel_service.h"

namespace castrel {

// The task loop on a thread of its own. Abandon marks the tasks still
// running as ended by the shutdown; Stop reports them (FinishStop, up to
// `grace` twice) and waits for the loop, which joins its task workers, by
// the bound: false when a worker is still inside a call past it, and the
// loop's thread is then left running.
class TaskLoopPart final : public Component {
 public:
  TaskLoopPart(std::shared_ptr<CastrelService> service, std::chrono::milliseconds grace,
               std::shared_ptr<const Logger> log)
      : service_(std::move(service)), grace_(grace), log_(std::move(log)) {}
  // A loop left running past the bound is detached: it holds what it uses.
  ~TaskLoopPart() override;

  std::string_view Name() const override { return "task loop"; }
  void Start() override;
  void BeginStop() override { service_->BeginStop(); }
  bool Idle() const override { return service_->Idle(); }
  void Abandon() override { service_->AbandonTasks(); }
  bool Stop(std::chrono::steady_clock::time_point bound) override;

 private:
  std::shared_ptr<CastrelService> service_;
  std::chrono::milliseconds grace_;
  std::shared_ptr<const Logger> log_;
  std::thread loop_;
  std::future<void> loop_ended_;
};

// The operations HTTP server, bound before the list starts (a port taken
// ends start-up before anything runs), serving on a thread of its own. It
// answers through the drain and the stop, so it comes first in the list and
// stops last. Should serving fail after start, the thread logs it and asks
// for the stop (RequestStop).
class HttpServerPart final : public Component {
 public:
  HttpServerPart(std::unique_ptr<HttpServer> server, std::shared_ptr<const Logger> log)
      : server_(std::move(server)), log_(std::move(log)) {}
  ~HttpServerPart() override { (void)Stop({}); }  // joins: Stop never waits past the server's own end

  HttpServer& server() { return *server_; }
  std::string_view Name() const override { return "http server"; }
  void Start() override;
  bool Stop(std::chrono::steady_clock::time_point bound) override;

 private:
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<const Logger> log_;
  std::thread serve_;
};

// <working_directory>/records, which the task loop and the recognition back
// ends share: removed when it stops, so it comes before every part that
// writes there and goes once all of them have stopped.
class LocalRecordsPart final : public Component {
 public:
  explicit LocalRecordsPart(std::shared_ptr<CastrelService> service) : service_(std::move(service)) {}
  std::string_view Name() const override { return "local records"; }
  void Start() override {}
  bool Stop(std::chrono::steady_clock::time_point) override {
    service_->RemoveLocalRecords();
    return true;
  }

 private:
  std::shared_ptr<CastrelService> service_;
};

}  // namespace castrel
