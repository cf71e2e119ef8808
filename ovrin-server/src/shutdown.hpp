#pragma once
// SIGTERM and SIGINT as one future the session waits on. Once created, the process keeps
// its own handler for both signals until it exits. The first of them, arriving before the
// session's teardown, completes the future; every later one, and any during the teardown,
// ends the process at once with status 1 and a log line, so a teardown that hangs never
// outlasts a request to stop that the session did not act on.

#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace ovrin::server {

class ShutdownSignal {
 public:
  [[nodiscard]] static tl::expected<ShutdownSignal, std::error_code> create(const asio::any_io_executor& executor);

  // Whether either signal has arrived.
  [[nodiscard]] bool pending() const;
  // Completes once either signal has arrived. Safe to cancel: nothing is lost.
  [[nodiscard]] asio::awaitable<void> wait() const;
  // The session ends on the signal that has arrived: the teardown that follows is the one
  // it asked for.
  void take() const;
  // The session's loop has ended. From now on a SIGTERM or SIGINT ends the process at once,
  // with status 1; so does one that arrived before and was not taken, here and now.
  void begin_teardown() const;

  struct State;

 private:
  explicit ShutdownSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ovrin::server
