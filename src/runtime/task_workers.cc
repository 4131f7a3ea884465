#include "runtime/task_workers.h"

namespace castrel {

void TaskWorkers::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The list entry exists before the thread does, so a started thread always
  // has an owner that joins it.
  std::lock_guard lock(mu_);
  workers_.push_back({std::thread(), done});
  try {
    workers_.back().thread = std::thread([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
  } catch (...) {
    workers_.pop_back();
    throw;
  }
}

void TaskWorkers::Reap() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : finished) w.thread.join();
}

void TaskWorkers::Wait() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

std::size_t TaskWorkers::size() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace castrel
