// The owner of the task loop's workers: one thread per task in flight.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace castrel {

class TaskWorkers {
 public:
  TaskWorkers() = default;
  ~TaskWorkers() { Wait(); }
  TaskWorkers(const TaskWorkers&) = delete;
  TaskWorkers& operator=(const TaskWorkers&) = delete;

  // Starts fn on a new thread (throws std::system_error when none can be had).
  void Spawn(std::function<void()> fn);
  // Joins the workers that have finished.
  void Reap();
  // Joins every worker.
  void Wait();
  std::size_t size() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::list<Worker> workers_;  // guarded by mu_
};

}  // namespace castrel
