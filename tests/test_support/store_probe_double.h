#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "ports/store_probe.h"

namespace castrel::testing {

// A store whose reachability the test sets; a hung store answers only when
// released (or after 10 s), ignoring its deadline.
class StoreDouble final : public StoreProbe {
 public:
  std::string id() const override { return "double"; }
  Error Check(std::chrono::milliseconds) override {
    ++calls;
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return !hung_; });
    return up ? Error() : Error::New("dial tcp 127.0.0.1:9: connect: connection refused");
  }
  void Hang(bool on) {
    std::lock_guard l(mu_);
    hung_ = on;
    cv_.notify_all();
  }

  std::atomic<int> calls{0};
  std::atomic<bool> up{true};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hung_ = false;
};

}  // namespace castrel::testing
