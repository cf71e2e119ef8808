#pragma once
// Timers on an injectable clock. Code that waits with a time limit takes a `Clock`: the
// monotonic clock in the programs, a `VirtualClock` in tests, where
// `run_with_virtual_clock` moves time to the next deadline whenever every task waits,
// so a 30 s wait passes at once and in a fixed order.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "ovrin-transport/select.hpp"

namespace ovrin::async {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;
  // True at `deadline` (at once when it has passed); false as soon as it is cancelled.
  // Never throws, so a time limit that is not reached costs no unwinding.
  [[nodiscard]] virtual asio::awaitable<bool> wait_until(TimePoint deadline) = 0;
  // Completes at `deadline` (at once when it has passed). Throws asio's
  // operation_aborted when cancelled.
  [[nodiscard]] asio::awaitable<void> sleep_until(TimePoint deadline);
  [[nodiscard]] asio::awaitable<void> sleep_for(Duration duration) { return sleep_until(now() + duration); }
};

// The monotonic clock, with asio timers.
[[nodiscard]] std::shared_ptr<Clock> steady_clock();

class VirtualClock final : public Clock {
 public:
  // Starts at an arbitrary instant well after the clock's epoch.
  VirtualClock();

  [[nodiscard]] TimePoint now() const override { return now_; }
  [[nodiscard]] asio::awaitable<bool> wait_until(TimePoint deadline) override;

  // Moves time to the earliest deadline and wakes everyone sleeping until then; false
  // when nobody sleeps.
  bool advance();
  // Moves time forward by `duration`, waking every sleeper whose deadline passed.
  void advance_by(Duration duration);
  [[nodiscard]] std::size_t sleepers() const { return sleepers_.size(); }

 private:
  struct Sleeper;
  void wake_due();

  TimePoint now_;
  std::multimap<TimePoint, std::shared_ptr<Sleeper>> sleepers_;
};

// Runs `io` until it has no work left or is stopped. Whenever no handler is ready and no
// blocking job is out, every task waits: `clock` then jumps to its next deadline. Real
// I/O that is still pending with nobody sleeping is waited for, unless `return_when_idle`
// is set (for tests whose helper tasks never end): then the call returns.
void run_with_virtual_clock(asio::io_context& io, VirtualClock& clock, bool return_when_idle = false);

// Runs handlers until none is ready and no blocking job is out; time stands still.
void run_until_idle(asio::io_context& io);

// `op`'s result, or nothing when `limit` passes on `clock` first (`op` is then cancelled).
//
// Inside co_await, pass no class prvalue as an argument (`with_timeout(c, t, rx.recv())`,
// `send(Item{...})`): GCC 12 destroys such temporaries twice. Name them first and pass
// them with std::move.
namespace detail {
// After the time limit's branch won a select: throws when it ended because the caller
// was cancelled rather than because the limit passed.
void throw_unless_limit_passed(const std::tuple<std::exception_ptr, bool>& limit);
}  // namespace detail

template <class T>
asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::Duration limit, asio::awaitable<T> op) {
  auto deadline = clock.wait_until(clock.now() + limit);
  auto result = co_await transport::select(std::move(op), std::move(deadline));
  if (result.index() == 0) {
    auto& [failure, value] = std::get<0>(result);
    if (failure) std::rethrow_exception(failure);
    co_return std::optional<T>(std::move(value));
  }
  detail::throw_unless_limit_passed(std::get<1>(result));
  co_return std::nullopt;
}

// For an operation without a value: true when it completed in time.
asio::awaitable<bool> with_timeout(Clock& clock, Clock::Duration limit, asio::awaitable<void> op);

}  // namespace ovrin::async
