// Waiting in tests for something another thread or process does: a condition
// checked over and over until it holds or a time-out passes. The answer says
// which, and must be checked (ASSERT_TRUE(WaitUntil(...)) << what was
// awaited), so a wait that never came true fails where it waited rather than
// in a later, puzzling assertion. Time-outs bound a wait on a busy machine;
// they never measure speed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace castrel::testing {

inline constexpr std::chrono::milliseconds kWaitPeriod{10};

// Checks `done` now and every `period` after, until it answers true (true)
// or the check after `timeout` has passed still answers false (false).
template <typename Pred>
[[nodiscard]] bool WaitUntil(Pred&& done, std::chrono::steady_clock::duration timeout,
                             std::chrono::steady_clock::duration period = kWaitPeriod) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(period);
  }
}

// As WaitUntil for a value that may not be there yet: `get` answers an
// optional (or anything that tests as one); the first present answer is
// returned, or the last absent one after `timeout`.
template <typename Get>
[[nodiscard]] auto WaitFor(Get&& get, std::chrono::steady_clock::duration timeout,
                           std::chrono::steady_clock::duration period = kWaitPeriod) -> std::invoke_result_t<Get&> {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto value = get();
    if (value || std::chrono::steady_clock::now() >= until) return value;
    std::this_thread::sleep_for(period);
  }
}

// Not a wait: `sample` runs on a thread of its own, now and every `period`
// after, until Stop() or the end of the scope, for watching what a run
// shows on its way (files it leaves for a moment, gauges while it works).
// What `sample` writes is the test's to read once sampling has stopped.
class Sampling {
 public:
  explicit Sampling(std::function<void()> sample, std::chrono::steady_clock::duration period = kWaitPeriod)
      : thread_([this, sample = std::move(sample), period](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::unique_lock lock(mu_);
            (void)cv_.wait_for(lock, stop, period, [] { return false; });  // ends early only when stopped
          }
        }) {}
  ~Sampling() { Stop(); }
  Sampling(const Sampling&) = delete;
  Sampling& operator=(const Sampling&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace castrel::testing
