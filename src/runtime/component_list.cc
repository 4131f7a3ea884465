/*
 * Drives the parts through a phase that only moves forward. Each transition first checks for the
 * phase it follows and advances it before touching a part, so a repeated call does nothing. Stop
 * goes through Abandon to BeginStop, and on a list never started all three leave the phase as
 * built.
 */
#include "runtime/component_list.h"

namespace castrel {

// A vector promises no order for destroying its elements; popping from the back fixes it.
ComponentList::~ComponentList() {
  while (!parts_.empty()) parts_.pop_back();
}

void ComponentList::Start() {
  if (phase_ != Phase::kBuilt) return;
  phase_ = Phase::kStarted;
  for (auto& part : parts_) part->Start();
}

void ComponentList::BeginStop() {
  if (phase_ != Phase::kStarted) return;
  phase_ = Phase::kStopping;
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) (*it)->BeginStop();
}

std::string ComponentList::Busy() const {
  std::string busy;
  for (const auto& part : parts_)
    if (!part->Idle()) busy.append(busy.empty() ? "" : ", ").append(part->Name());
  return busy;
}

void ComponentList::Abandon() {
  BeginStop();
  if (phase_ != Phase::kStopping) return;
  phase_ = Phase::kAbandoned;
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) (*it)->Abandon();
}

bool ComponentList::Stop(std::chrono::steady_clock::time_point bound) {
  Abandon();
  // Nothing was started, or an earlier Stop ran: the stored result stands.
  if (phase_ != Phase::kAbandoned) return all_stopped_;
  phase_ = Phase::kStopped;
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
    const std::string_view name = (*it)->Name();
    if (!(*it)->Stop(bound)) {
      log_->Error("a part is still running past the shutdown's bound; leaving it and the parts it uses",
                  {{"part", name}});
      all_stopped_ = false;
      break;
    }
    log_->Debug("stopped", {{"part", name}});
  }
  return all_stopped_;
}

}  // namespace castrel
