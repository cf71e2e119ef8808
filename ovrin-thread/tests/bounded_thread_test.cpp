// An owner stopping a thread: joined once it has finished, left behind when it is stuck.

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "ovrin-thread/bounded_thread.hpp"

namespace ovrin::thread {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

// Sets its promise when destroyed: tells when the thread let go of what it held.
struct Held {
  std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
  Held() = default;
  Held(Held&&) = default;
  ~Held() {
    if (gone) gone->set_value();
  }
};

TEST(BoundedThread, AFinishedThreadIsJoinedWithWhatItHeldReleased) {
  Held held;
  auto released = held.gone->get_future();
  bool ran = false;
  BoundedThread thread([held = std::move(held), &ran] { ran = true; });
  EXPECT_TRUE(thread.join_until(in(60s)));
  EXPECT_TRUE(ran);
  EXPECT_EQ(released.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(thread.join_until(in(0ms)));  // nothing left to wait for
}

TEST(BoundedThread, AThreadStuckPastTheDeadlineIsLeftToEndOnItsOwn) {
  // The body stands for a call that never answers: stuck until the test lets it go, long
  // after the owner has stopped waiting.
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_seen = ended->get_future();
  {
    BoundedThread thread([stuck = release->get_future().share(), ended] {
      stuck.wait();
      ended->set_value();
    });
    EXPECT_FALSE(thread.join_until(in(10ms)));
    EXPECT_FALSE(thread.joinable());
  }  // nor does dropping the handle wait
  release->set_value();
  EXPECT_EQ(ended_seen.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace ovrin::thread
