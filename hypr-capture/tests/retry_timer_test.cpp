#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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
  const auto start = Clock::now();
  timer.arm(start + 200ms);
  timer.arm(start + 10ms);  // the earlier one wins
  timer.arm(start + 100ms);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return pokes >= 1; }));
  }
  EXPECT_LT(Clock::now() - start, 150ms);
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(pokes, 1) << "the later deadlines were folded into the first";
  }
  timer.stop();
  timer.arm(Clock::now());  // after stop: nothing
}

}  // namespace
}  // namespace hypr::capture
