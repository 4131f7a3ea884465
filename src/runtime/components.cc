#include "runtime/components.h"

#include <fmt/format.h>

#include "base/stop_request.h"

namespace castrel {

TaskLoopPart::~TaskLoopPart() {
  if (loop_.joinable()) loop_.detach();
}

void TaskLoopPart::Start() {
  std::promise<void> ended;
  loop_ended_ = ended.get_future();
  // The thread holds its own references: past the bound it may outlive
  // this part.
  loop_ = std::thread([service = service_, log = log_, ended = std::move(ended)]() mutable {
    if (Error err = service->Start()) log->Error(err.message());
    ended.set_value();
  });
}

bool TaskLoopPart::Stop(std::chrono::steady_clock::time_point bound) {
  service_->FinishStop(grace_);
  if (!loop_.joinable()) return true;
  // The loop joins its task workers as it ends; one still inside a peer
  // call ends within that call's time-out, inside the bound.
  if (loop_ended_.wait_until(bound) != std::future_status::ready) return false;
  loop_.join();
  return true;
}

void HttpServerPart::Start() {
  serve_ = std::thread([this] {
    // Bound before start, so this is a failure after start: the normal stop
    // ends everything, on start-up's thread.
    if (Error err = server_->Serve()) {
      log_->Error(fmt::format("the HTTP server stopped serving: {}", err.message()));
      RequestStop();
    }
  });
}

bool HttpServerPart::Stop(std::chrono::steady_clock::time_point) {
  if (!serve_.joinable()) return true;
  server_->Stop();
  serve_.join();
  return true;
}

}  // namespace castrel
