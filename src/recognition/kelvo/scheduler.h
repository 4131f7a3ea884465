// One shared timer queue for work that waits most of its life: a pending
// job is an entry in an ordered map, not a sleeping thread, so thousands of
// them cost a few hundred bytes each and no CPU until they fall due.
//
// Due jobs run on a small fixed set of runner threads owned by the
// scheduler. Thread-safety: every method may be called from any thread,
// jobs included. BeginStop drops the jobs not yet due and refuses new ones;
// Stop does the same and then waits for the jobs running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace castrel {

class TimerScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;

  explicit TimerScheduler(int runners = 2);
  ~TimerScheduler();
  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;

  // Runs `job` once, at or soon after `at`; jobs due together run in the
  // order they were added. False (and `job` dropped) once stopping.
  bool At(Clock::time_point at, Job job);
  bool After(Clock::duration d, Job job) { return At(Clock::now() + d, std::move(job)); }

  void BeginStop();
  void Stop();
  std::size_t pending();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Job> jobs_;  // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  std::vector<std::thread> runners_;            // started in the constructor, joined by Stop
};

}  // namespace castrel
