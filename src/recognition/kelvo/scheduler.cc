#include "recognition/kelvo/scheduler.h"

namespace castrel {

TimerScheduler::TimerScheduler(int runners) {
  for (int i = 0; i < (runners < 1 ? 1 : runners); ++i) runners_.emplace_back([this] { Run(); });
}

TimerScheduler::~TimerScheduler() { Stop(); }

bool TimerScheduler::At(Clock::time_point at, Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // A multimap keeps equal keys in insertion order.
    jobs_.emplace(at, std::move(job));
  }
  cv_.notify_one();
  return true;
}

void TimerScheduler::BeginStop() {
  std::multimap<Clock::time_point, Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  // `dropped` is destroyed here, outside the lock: jobs may own objects whose
  // destructors call back into the scheduler.
}

void TimerScheduler::Stop() {
  BeginStop();
  std::vector<std::thread> runners;
  {
    std::lock_guard lock(mu_);
    runners.swap(runners_);
  }
  for (auto& t : runners)
    if (t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();  // Stop called from a job: the runner ends when the job returns
}

std::size_t TimerScheduler::pending() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void TimerScheduler::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (jobs_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = jobs_.begin();
    if (first->first > Clock::now()) {
      // A copy: another runner may take the job, and free its node, while
      // this one waits.
      const Clock::time_point due = first->first;
      cv_.wait_until(lock, due);
      continue;
    }
    Job job = std::move(first->second);
    jobs_.erase(first);
    // Another runner may take the next due job meanwhile.
    if (!jobs_.empty()) cv_.notify_one();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace castrel
