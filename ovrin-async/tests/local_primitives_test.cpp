// The single-threaded primitives: bounded channel, wake, async lock, local tasks, the
// blocking hop and the virtual clock.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ovrin-async/async_lock.hpp"
#include "ovrin-async/blocking.hpp"
#include "ovrin-async/bounded.hpp"
#include "ovrin-async/clock.hpp"
#include "ovrin-async/local_task.hpp"
#include "ovrin-async/wake.hpp"

namespace ovrin::async {
namespace {

using namespace std::chrono_literals;

// Tests the single-threaded async primitives by running coroutines on one io_context whose sleeps
// and time limits use a virtual clock, so seconds of waiting pass without real delay.
// VirtualRuntime pairs the context with that clock. A test spawns coroutines onto it, calls run()
// to drain the context, then checks the order or state the coroutines recorded. Locals passed by
// reference into the coroutines belong to the test body and outlive run(). The blocking-hop test
// shows that virtual time does not jump while a worker job is pending.
struct VirtualRuntime {
  asio::io_context io;
  VirtualClock clock;

  // The handle spawn_local returns is dropped here, and the tests rely on tasks spawned this way
  // still running to completion.
  void spawn(asio::awaitable<void> task) { spawn_local(io.get_executor(), std::move(task)); }
  // A coroutine lambda is kept alive with its captures until its coroutine ends.
  template <class F>
    requires std::is_invocable_v<F&>
  void spawn(F body) {
    // A coroutine lambda refers to its closure without owning it, so the closure is moved into a
    // shared_ptr that the wrapper coroutine takes by value and keeps in its own frame until the
    // inner coroutine ends.
    spawn([](std::shared_ptr<F> held) -> asio::awaitable<void> { co_await (*held)(); }(
        std::make_shared<F>(std::move(body))));
  }
  // Can be called again after more spawns on the same context and clock, as the lock test does.
  void run() { run_with_virtual_clock(io, clock); }
};

// "first" fills the capacity-1 channel, then senders a, b and c queue in spawn order. The receiver
// takes "first", which frees room, and then spawns "late"; "late" still arrives after a, b and c.
// The final recv loop ends only once every sender copy is gone.
TEST(BoundedChannel, AdmitsWaitingSendersInArrivalOrderAndEndsAfterTheLastSender) {
  VirtualRuntime rt;
  auto [tx, rx] = make_bounded_channel<std::string>(rt.io.get_executor(), 1);
  EXPECT_EQ(tx.try_send("first"), TrySend::Sent);
  EXPECT_EQ(tx.try_send("refused"), TrySend::Full);
  // Each sender coroutine holds its own copy of the sender, so the channel stays open until each
  // of them has finished.
  auto sender = [](BoundedSender<std::string> s, std::string v) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s.send(v));
  };
  for (const char* name : {"a", "b", "c"}) rt.spawn(sender(tx, name));
  std::vector<std::string> got;
  // The sender is moved in, and the task then moves it on into "late", so the test body keeps no
  // sender that would stop recv from ever ending.
  rt.spawn([](BoundedReceiver<std::string>& r, BoundedSender<std::string> s, auto send,
              std::vector<std::string>& out) -> asio::awaitable<void> {
    // A sender arriving while others wait queues behind them, even once room is free.
    out.push_back(*co_await r.recv());
    spawn_local(co_await asio::this_coro::executor, send(std::move(s), "late"));
    while (auto v = co_await r.recv()) out.push_back(*v);
  }(rx, std::move(tx), sender, got));
  rt.run();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "a", "b", "c", "late"}));
}

// With 1 queued at capacity 1, sending 2 waits. close() makes that waiting send yield false, while
// recv still returns the queued 1 before reporting the end, and a later try_send sees Closed.
TEST(BoundedChannel, ClosingTheReceiverFailsWaitingAndLaterSendsButKeepsQueuedItems) {
  VirtualRuntime rt;
  auto [tx, rx] = make_bounded_channel<int>(rt.io.get_executor(), 1);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  std::optional<bool> waiting_send;
  rt.spawn([](BoundedSender<int> s, std::optional<bool>& out) -> asio::awaitable<void> {
    out = co_await s.send(2);
  }(tx, waiting_send));
  rt.spawn([](BoundedReceiver<int>& r) -> asio::awaitable<void> {
    r.close();
    EXPECT_EQ(co_await r.recv(), std::optional<int>(1));
    EXPECT_EQ(co_await r.recv(), std::nullopt);
  }(rx));
  rt.run();
  EXPECT_EQ(waiting_send, std::optional<bool>(false));
  EXPECT_EQ(tx.try_send(3), TrySend::Closed);
}

// Capacity 2 keeps try_send at 60 s from being Full. The first recv times out at 30 s with nothing
// sent. The second starts at 30 s, so its limit expires at 60 s, the same virtual instant the
// sender wakes, and either side of the race may win.
TEST(BoundedChannel, CancelledReceiveTakesNothing) {
  VirtualRuntime rt;
  auto [tx, rx] = make_bounded_channel<int>(rt.io.get_executor(), 2);
  rt.spawn([](BoundedReceiver<int>& r, Clock& clock) -> asio::awaitable<void> {
    auto first = r.recv();
    EXPECT_EQ(co_await with_timeout(clock, 30s, std::move(first)), std::nullopt);
    // The item is sent in the same instant in which the time-out fires: it is either
    // received or still queued, never lost.
    auto second = r.recv();
    auto raced = co_await with_timeout(clock, 30s, std::move(second));
    const auto left = r.try_recv();
    // Exactly one of the two holds the 7: it is neither delivered twice nor dropped.
    EXPECT_NE(raced.has_value(), left.has_value());
    // If raced is empty the value falls back to left, then to 0, so 7 is expected whichever side
    // holds it.
    EXPECT_EQ(raced.value_or(left.value_or(0)), std::optional<int>(7));
  }(rx, rt.clock));
  rt.spawn([](BoundedSender<int> s, Clock& clock) -> asio::awaitable<void> {
    co_await clock.sleep_for(60s);
    EXPECT_EQ(s.try_send(7), TrySend::Sent);
  }(tx, rt.clock));
  const auto start = rt.clock.now();
  rt.run();
  // Time advanced exactly to the last deadline, 60 s, and stopped there.
  EXPECT_EQ(rt.clock.now() - start, 60s);
}

// Two notifications before any wait leave a single permit: the first wait takes it and the second
// times out after 1 s. A notify after that time-out must still be stored as a permit.
TEST(Wake, KeepsOnePermitForTheNextWaitAndSurvivesACancelledWait) {
  VirtualRuntime rt;
  Wake wake(rt.io.get_executor());
  rt.spawn([](Wake w, Clock& clock) -> asio::awaitable<void> {
    auto wait = [&](Wake& signal) -> asio::awaitable<bool> {
      auto op = signal.wait();
      co_return co_await with_timeout(clock, 1s, std::move(op));
    };
    w.notify();
    w.notify();
    EXPECT_TRUE(co_await wait(w));
    EXPECT_FALSE(co_await wait(w)) << "two notifications leave one permit";
    w.notify();
    EXPECT_TRUE(w.has_permit()) << "a timed-out wait took nothing";
    EXPECT_TRUE(co_await wait(w));
  }(wake, rt.clock));
  rt.run();
}

// a holds the lock for 1 s and then b gets it; b closes the lock while c waits, so c's guard is
// empty. d, spawned after the first run, meets the closed lock and is refused too.
TEST(AsyncLock, HandsOverInArrivalOrderAndClosingFailsEveryWaiter) {
  VirtualRuntime rt;
  AsyncLock lock(rt.io.get_executor());
  std::vector<std::string> order;
  auto holder = [](AsyncLock l, std::string name, std::vector<std::string>& out, Clock& clock,
                   bool close_after) -> asio::awaitable<void> {
    auto guard = co_await l.lock();
    if (!guard) {
      out.push_back(name + " refused");
      co_return;
    }
    out.push_back(name);
    co_await clock.sleep_for(1s);
    // Closing while still holding the guard fails the waiter without a release happening first.
    if (close_after) l.close();
  };
  rt.spawn(holder(lock, "a", order, rt.clock, false));
  rt.spawn(holder(lock, "b", order, rt.clock, true));
  rt.spawn(holder(lock, "c", order, rt.clock, false));
  rt.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c refused"}));
  rt.spawn(holder(lock, "d", order, rt.clock, false));
  rt.run();
  EXPECT_EQ(order.back(), "d refused");
}

// never is cancelled before the context runs, so its body never starts and builds no Count.
// waiting is cancelled at 1 s during its 60 s sleep, which destroys its Count. That gives started
// 1 and unwound 1.
TEST(LocalTask, CancelStopsATaskBeforeItStartsOrWhileItWaitsAndRunsItsDestructors) {
  VirtualRuntime rt;
  int started = 0;
  int unwound = 0;
  struct Count {
    int& n;
    ~Count() { ++n; }
  };
  auto body = [&]() -> asio::awaitable<void> {
    ++started;
    Count c{unwound};
    co_await rt.clock.sleep_for(60s);
    ADD_FAILURE() << "a cancelled task went on";
  };
  auto never = spawn_local(rt.io.get_executor(), body());
  never.cancel();
  auto waiting = spawn_local(rt.io.get_executor(), body());
  rt.spawn([&]() -> asio::awaitable<void> {
    co_await rt.clock.sleep_for(1s);
    waiting.cancel();
  });
  rt.run();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(unwound, 1);
  EXPECT_TRUE(never.finished());
  EXPECT_TRUE(waiting.finished());
  waiting.cancel();  // ended: nothing happens
}

// The job sleeps 50 ms of real time and reports whether it ran off the calling thread; virtual
// time must not move at all.
TEST(BlockingHop, RunsOnAWorkerAndTheVirtualClockWaitsForIt) {
  VirtualRuntime rt;
  const auto caller = std::this_thread::get_id();
  rt.spawn([&]() -> asio::awaitable<void> {
    auto slow = run_blocking([caller] {
      std::this_thread::sleep_for(50ms);
      return std::this_thread::get_id() != caller;
    });
    // A real 50 ms job beats a virtual 30 s limit: time does not jump while it runs.
    const auto on_worker = co_await with_timeout(rt.clock, 30s, std::move(slow));
    EXPECT_EQ(on_worker, std::optional<bool>(true));
    // Even after a job with no result, the coroutine resumes on the test thread, which the check
    // below confirms.
    auto nothing = [] {};
    co_await run_blocking(nothing);
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
  const auto start = rt.clock.now();
  rt.run();
  EXPECT_EQ(rt.clock.now(), start);
}

// Sleepers spawned as 30, 10 and 20 wake as 10, 20 and 30. Sixty virtual seconds of sleeping take
// well under 20 real ones, and afterwards no sleeper is left registered.
TEST(VirtualClock, WakesSleepersInDeadlineOrderWithoutRealWaiting) {
  VirtualRuntime rt;
  std::vector<int> order;
  for (int s : {30, 10, 20}) {
    rt.spawn([](Clock& clock, int secs, std::vector<int>& out) -> asio::awaitable<void> {
      co_await clock.sleep_for(std::chrono::seconds(secs));
      out.push_back(secs);
    }(rt.clock, s, order));
  }
  const auto real_start = std::chrono::steady_clock::now();
  rt.run();
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 20s);
  EXPECT_EQ(rt.clock.sleepers(), 0u);
}

}  // namespace
}  // namespace ovrin::async
