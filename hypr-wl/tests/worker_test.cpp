// The owner's bounded wait for a compositor thread.

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "hypr-wl/worker.hpp"

namespace hypr::wl {
namespace {

using namespace std::chrono_literals;

TEST(Worker, AThreadThatEndsIsJoined) {
  bool ran = false;
  Worker worker("test-ends", [&ran] { ran = true; });
  EXPECT_TRUE(worker.join_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(worker.joinable());
}

TEST(Worker, AThreadStuckPastTheDeadlineIsLeftBehind) {
  // The body stands for a call into a compositor that never answers: it is stuck until the
  // test lets it go, long after the owner has stopped waiting.
  auto release = std::make_shared<std::promise<void>>();
  auto stuck = release->get_future().share();
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_seen = ended->get_future();
  {
    Worker worker("test-stuck", [stuck, ended] {
      stuck.wait();
      ended->set_value();
    });
    EXPECT_FALSE(worker.join_until(std::chrono::steady_clock::now() + 10ms));
    EXPECT_FALSE(worker.joinable());
  }  // destroying the handle does not wait either
  release->set_value();
  // The thread owns what it uses, so it runs to its end on its own.
  EXPECT_EQ(ended_seen.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace hypr::wl
