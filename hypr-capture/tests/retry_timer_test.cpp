#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "retry_timer.hpp"

namespace hypr::capture {
namespace {

using namespace std::chrono_literals;

TEST(RetryTimer, PokesAtTheEarliestDeadlineOnce) {
  std::mutex m;
  std::condition_variable cv;
  int pokes = 0;
  RetryTimer timer;
  timer.set_poke(
      [&](thread::Cmd cmd) {
        EXPECT_TRUE(std::holds_alternative<thread::Release>(cmd));
        std::lock_guard lock(m);
        ++pokes;
        cv.notify_all();
        return true;
      },
      thread::Release{static_cast<std::size_t>(-1), 0});
  // Waits (with a limit that is only a safety net) until `n` pokes have come.
  const auto poked = [&](int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return pokes >= n; });
  };
  // The other deadlines are hours away, so a poke now is the earliest one's.
  const auto start = Clock::now();
  timer.arm(start + 2h);
  timer.arm(start + 10ms);  // the earlier one wins
  timer.arm(start + 1h);
  ASSERT_TRUE(poked(1));

  // A later deadline armed while an earlier one waits adds no poke of its own.
  const auto again = Clock::now();
  timer.arm(again + 10ms);
  timer.arm(again + 20ms);
  ASSERT_TRUE(poked(2));
  std::this_thread::sleep_until(again + 50ms);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(pokes, 2) << "the later deadline was folded into the earlier";
  }
  timer.stop();
  timer.arm(Clock::now());  // after stop: nothing
}

}  // namespace
}  // namespace hypr::capture
