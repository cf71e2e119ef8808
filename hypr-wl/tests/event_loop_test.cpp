// The worker threads' event loop, on a real connection to the stand-in.

#include <gtest/gtest.h>

#include <thread>

#include "hypr-sim/sim_process.hpp"
#include "hypr-wl/wl.hpp"

namespace hypr::wl {
namespace {

using hypr::sim::SimProcess;

// Setting exit from a command is what ends the loop in the first test; seen records commands in
// arrival order.
struct State {
  bool exit = false;
  std::vector<int> seen;
};

// Each test gets a fresh sim process and connection. They are held in optionals because SetUp
// fills them only after each assertion passes.
struct Loop : ::testing::Test {
  void SetUp() override {
    auto started = SimProcess::start();
    ASSERT_TRUE(started) << started.error();
    sim.emplace(std::move(*started));
    auto connected = connect_with_globals({sim->display_path().string(), std::nullopt});
    ASSERT_TRUE(connected) << connected.error().text();
    connection.emplace(std::move(*connected));
  }
  std::optional<SimProcess> sim;
  std::optional<WlConnection> connection;
};

TEST_F(Loop, CommandsArriveInOrderAndACommandCanStopIt) {
  auto [sender, receiver] = make_channel<int>();
  // The producer works on a copy, so the test's own sender still exists after the producer ends.
  std::thread producer([s = sender] {
    for (int i = 1; i <= 5; ++i) s.send(i);
    s.send(-1);
  });
  State state;
  // The handler sets exit on -1, which ends the loop; commands 1 to 5 arrive before it in the
  // order sent.
  auto result = run_event_loop(connection->display(), receiver, state, [](State& st, int command) {
    if (command < 0) {
      st.exit = true;
    } else {
      st.seen.push_back(command);
    }
  });
  producer.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(state.seen, (std::vector<int>{1, 2, 3, 4, 5}));
  // Sending still succeeds after the loop returns, because the receiver is still alive.
  EXPECT_TRUE(sender.send(7));  // the receiver still exists
}

// With no exit command, the loop has to end because the last sender is destroyed.
TEST_F(Loop, StopsWhenEverySenderIsGone) {
  auto channel = make_channel<int>();
  Receiver<int> receiver = std::move(channel.second);
  // The sender is moved in, so this thread holds the only one. It sends 1 and then destroys the
  // sender in the inner scope.
  std::thread dropper([s = std::move(channel.first)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.send(1);
    { auto gone = std::move(s); }
  });
  State state;
  const auto started = std::chrono::steady_clock::now();
  auto result = run_event_loop(connection->display(), receiver, state, [](State& st, int c) { st.seen.push_back(c); });
  dropper.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(state.seen, std::vector<int>{1});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));  // woken, not by the turn
}

// The sim is stopped before the loop runs, so the loop ends with a Wayland-kind error.
TEST_F(Loop, ALostCompositorEndsItWithAnError) {
  auto [sender, receiver] = make_channel<int>();
  sim->stop();
  State state;
  auto result = run_event_loop(connection->display(), receiver, state, [](State&, int) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Wayland);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  { auto gone = std::move(receiver); }
  // Once the only receiver is destroyed, send reports failure.
  EXPECT_FALSE(sender.send(1));
}

// A sender moved onto another lets go of the channel the other fed: its receiver sees every
// sender gone, while the moved one still reaches its own.
TEST(Channel, ASenderMovedOntoAnotherLetsGoOfItsChannel) {
  auto [first, first_receiver] = make_channel<int>();
  auto [second, second_receiver] = make_channel<int>();
  // Move-assigning drops the first channel's only sender, while the moved sender now feeds the
  // second channel.
  first = std::move(second);
  EXPECT_TRUE(first_receiver.senders_gone());
  EXPECT_FALSE(second_receiver.senders_gone());
  EXPECT_TRUE(first.send(5));
  EXPECT_EQ(second_receiver.drain(), std::vector<int>{5});
}

}  // namespace
}  // namespace hypr::wl
