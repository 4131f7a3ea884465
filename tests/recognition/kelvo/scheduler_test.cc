// The shared timer queue of the result checkers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "recognition/kelvo/scheduler.h"
#include "test_support/wait.h"

namespace castrel {
namespace {

using namespace std::chrono_literals;

// Jobs run in due order whatever the order they were added in, jobs due
// together in the order added, and a job may add the next one.
TEST(TimerScheduler, RunsJobsInDueOrderAndJobsMayRescheduleThemselves) {
  TimerScheduler s(1);
  std::mutex mu;
  std::vector<int> ran;
  auto note = [&](int i) {
    std::lock_guard l(mu);
    ran.push_back(i);
  };
  const auto t0 = TimerScheduler::Clock::now() + 50ms;
  ASSERT_TRUE(s.At(t0 + 40ms, [&] { note(3); }));
  ASSERT_TRUE(s.At(t0, [&] { note(1); }));
  ASSERT_TRUE(s.At(t0, [&] { note(2); }));
  std::atomic<int> rounds{0};
  std::function<void()> again = [&] {
    if (++rounds < 5) s.After(1ms, again);
  };
  s.After(0ms, again);
  (void)testing::WaitUntil(
      [&] {
        std::lock_guard l(mu);
        return ran.size() >= 3 && rounds >= 5;
      },
      5s, 5ms);
  std::lock_guard l(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rounds.load(), 5);
}

// Stop waits for the job under way, drops those not due, refuses new ones
// and destroys what the dropped jobs held.
TEST(TimerScheduler, StopWaitsForRunningJobsAndDropsPendingOnes) {
  auto s = std::make_unique<TimerScheduler>(2);
  std::atomic<bool> started{false}, finished{false}, late{false};
  auto held = std::make_shared<int>(1);
  s->After(0ms, [&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  s->After(1h, [&, held] { late = true; });
  EXPECT_EQ(held.use_count(), 2);
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }, 10s, 1ms));
  s->Stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(late);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(s->After(0ms, [] {}));
  EXPECT_EQ(s->pending(), 0u);
}

}  // namespace
}  // namespace castrel
