#pragma once
// The waiting underneath the single-threaded primitives (bounded channel, wake, async
// lock): a signal that wakes every coroutine waiting on it. Waiters re-check their own
// condition after each wake-up, so a wake-up promises nothing but a look.

#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ovrin::async::detail {

class Broadcast {
 public:
  explicit Broadcast(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  // Wakes everyone waiting now; later waits wait for the next call.
  void notify_all() { timer_.cancel(); }

  // Completes after the next `notify_all`. Throws asio's operation_aborted when the
  // caller is cancelled. Touches nothing of `this` after resuming, so the owner may be
  // gone by then.
  asio::awaitable<void> wait() {
    co_await wait_quietly();
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }

  // Like `wait`, but a cancelled wait simply returns: for waits whose caller looks at the
  // state afterwards anyway, where unwinding an exception would only cost time.
  asio::awaitable<void> wait_quietly() {
    auto [woken] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)woken;  // a wake-up and a cancellation both end the wait; the state tells which
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace ovrin::async::detail
