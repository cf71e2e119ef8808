// The owner's end of a compositor thread: commands in, farewell on stop, a bounded wait.

#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <memory>
#include <vector>

#include "hypr-wl/worker.hpp"

namespace hypr::wl {
namespace {

using namespace std::chrono_literals;

constexpr int kFarewell = -1;

void send_farewell(const Sender<int>& sender) { (void)sender.send(kFarewell); }

// A thread that records every command it gets until the farewell.
WorkerHandle<int> recording_worker(const char* name, std::shared_ptr<std::vector<int>> seen) {
  auto [sender, receiver] = make_channel<int>();
  return WorkerHandle<int>(name, std::move(sender), send_farewell,
                           [receiver = std::move(receiver), seen]() mutable {
                             for (;;) {
                               pollfd fd{receiver.fd(), POLLIN, 0};
                               (void)poll(&fd, 1, -1);
                               for (int command : receiver.drain()) {
                                 seen->push_back(command);
                                 if (command == kFarewell) return;
                               }
                             }
                           });
}

TEST(WorkerHandle, CommandsThenFarewellThenTheThreadIsJoined) {
  auto seen = std::make_shared<std::vector<int>>();
  auto worker = recording_worker("test-ends", seen);
  EXPECT_TRUE(worker.send(1));
  EXPECT_TRUE(worker.send(2));
  EXPECT_TRUE(worker.stop_by(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(*seen, (std::vector<int>{1, 2, kFarewell}));
  EXPECT_FALSE(worker.joinable());
  // Stopped: commands are refused, not queued for nobody.
  EXPECT_FALSE(worker.send(3));
  EXPECT_TRUE(worker.stop_by(std::chrono::steady_clock::now() + 60s));
}

TEST(WorkerHandle, MovingOntoAHandleStopsItsThreadFirst) {
  auto first_seen = std::make_shared<std::vector<int>>();
  auto second_seen = std::make_shared<std::vector<int>>();
  auto worker = recording_worker("test-first", first_seen);
  auto second = recording_worker("test-second", second_seen);
  worker = std::move(second);
  EXPECT_EQ(*first_seen, (std::vector<int>{kFarewell}));
  EXPECT_EQ(worker.name(), "test-second");
  EXPECT_TRUE(worker.send(7));
  EXPECT_FALSE(second.send(8));
  EXPECT_TRUE(worker.stop_by(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(*second_seen, (std::vector<int>{7, kFarewell}));
}

TEST(WorkerHandle, AThreadStuckPastTheDeadlineIsLeftBehind) {
  // The body stands for a call into a compositor that never answers: it is stuck until the
  // test lets it go, long after the owner has stopped waiting.
  auto release = std::make_shared<std::promise<void>>();
  auto stuck = release->get_future().share();
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_seen = ended->get_future();
  {
    WorkerHandle<int> worker("test-stuck", make_channel<int>().first, send_farewell, [stuck, ended] {
      stuck.wait();
      ended->set_value();
    });
    EXPECT_FALSE(worker.stop_by(std::chrono::steady_clock::now() + 10ms));
    EXPECT_FALSE(worker.joinable());
  }  // destroying the handle does not wait either
  release->set_value();
  // The thread owns what it uses, so it runs to its end on its own.
  EXPECT_EQ(ended_seen.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace hypr::wl
