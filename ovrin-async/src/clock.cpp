/*
 * Implements the monotonic clock with one asio timer per wait, and the virtual clock with a
 * deadline-ordered multimap of sleepers, each parked on a timer that never expires by itself.
 * `wake_due` wakes a sleeper by setting `woken` and cancelling its timer, so a sleeper whose timer
 * ends with `woken` still false was cancelled by its caller. `run_with_virtual_clock` runs ready
 * handlers, then waits out blocking jobs, and only then jumps time to the next deadline.
 * `with_timeout` races the operation against `wait_until` through `select`.
 */
#include "ovrin-async/clock.hpp"

#include <system_error>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ovrin-async/blocking.hpp"

namespace ovrin::async {
namespace {

class SteadyClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }

  [[nodiscard]] asio::awaitable<bool> wait_until(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // `as_tuple` hands back the error code instead of throwing: an error means the timer was
    // cancelled before the deadline.
    auto [cancelled] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !cancelled;
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  // Created on the first call and shared by every caller afterwards.
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

struct VirtualClock::Sleeper {
  explicit Sleeper(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;
};

// Starting 1000 h after the epoch keeps `now() - 30s` a valid time after `TimePoint{}`.
VirtualClock::VirtualClock() : now_(TimePoint{} + std::chrono::hours(1000)) {}

asio::awaitable<void> Clock::sleep_until(TimePoint deadline) {
  const bool passed = co_await wait_until(deadline);
  if (!passed) throw std::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> VirtualClock::wait_until(TimePoint deadline) {
  // A deadline already reached is not registered, so `advance` never sees it.
  if (deadline <= now_) co_return true;
  auto sleeper = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
  // Equal deadlines stay in insertion order, so sleepers due at the same instant wake in the order
  // they began waiting.
  const auto entry = sleepers_.emplace(deadline, sleeper);
  auto [ignored] = co_await sleeper->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ignored;
  // Not woken means the caller's cancellation ended the wait; the entry is still in the map,
  // because `wake_due` erases an entry before it sets `woken`.
  if (!sleeper->woken) {
    sleepers_.erase(entry);
    co_return false;
  }
  co_return true;
}

bool VirtualClock::advance() {
  if (sleepers_.empty()) return false;
  // Time never moves backwards: a deadline already passed (after `advance_by`, say) leaves `now_`
  // as it is.
  if (sleepers_.begin()->first > now_) now_ = sleepers_.begin()->first;
  wake_due();
  return true;
}

void VirtualClock::advance_by(Duration duration) {
  now_ += duration;
  wake_due();
}

void VirtualClock::wake_due() {
  while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
    // Moved out and erased before the cancel, so the resumed waiter finds `woken` set and never
    // erases the entry itself.
    auto sleeper = std::move(sleepers_.begin()->second);
    sleepers_.erase(sleepers_.begin());
    sleeper->woken = true;
    sleeper->timer.cancel();
  }
}

namespace {

// Runs what is ready; false once nothing is (a poll that found I/O ready may only have
// queued its handlers, hence the second poll).
bool poll_ready(asio::io_context& io) { return io.poll() > 0 || io.poll() > 0; }

// Waits for the blocking jobs still out: false once none is and nothing is ready. A job
// queues its hand-back before it stops counting, so the poll after the count reached
// zero sees every hand-back.
bool wait_for_blocking_jobs(asio::io_context& io) {
  if (blocking_jobs_in_flight() == 0) return poll_ready(io);
  // Blocks at most 5 ms for a hand-back; returning true keeps the caller's loop from advancing
  // time meanwhile.
  io.run_one_for(std::chrono::milliseconds(5));
  return true;
}

}  // namespace

void run_with_virtual_clock(asio::io_context& io, VirtualClock& clock, bool return_when_idle) {
  io.restart();
  for (;;) {
    if (poll_ready(io) || wait_for_blocking_jobs(io)) continue;
    if (io.stopped()) return;  // out of work, or stopped on request
    if (clock.advance()) continue;
    if (return_when_idle) return;
    // Nobody sleeps but real I/O is pending: block until one handler runs.
    io.run_one();
  }
}

void run_until_idle(asio::io_context& io) {
  io.restart();
  while (poll_ready(io) || wait_for_blocking_jobs(io)) {
  }
}

void detail::throw_unless_limit_passed(const std::tuple<std::exception_ptr, bool>& limit) {
  const auto& [failure, passed] = limit;
  if (failure) std::rethrow_exception(failure);
  // The limit's branch ending without passing means the caller was cancelled.
  if (!passed) throw std::system_error(asio::error::operation_aborted);
}

asio::awaitable<bool> with_timeout(Clock& clock, Clock::Duration limit, asio::awaitable<void> op) {
  auto deadline = clock.wait_until(clock.now() + limit);
  auto result = co_await transport::select(std::move(op), std::move(deadline));
  if (result.index() == 0) {
    if (auto failure = std::get<0>(std::get<0>(result))) std::rethrow_exception(failure);
    co_return true;
  }
  detail::throw_unless_limit_passed(std::get<1>(result));
  co_return false;
}

}  // namespace ovrin::async
