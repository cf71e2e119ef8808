#pragma once
// SIGTERM and SIGINT as one future the session waits on. Once created, the process keeps
// its own handlers for both signals until it exits. Until the first of them arrives or the
// session starts its teardown they complete the future; from then on either signal ends
// the process at once with status 1 and a log line, so a teardown that hangs never
// outlasts a second request to stop.

#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace ovrin::server {

class ShutdownSignal {
 public:
  [[nodiscard]] static tl::expected<ShutdownSignal, std::error_code> create(const asio::any_io_executor& executor);

  // Whether either signal has arrived (and the runtime has seen it).
  [[nodiscard]] bool pending() const;
  // Completes once either signal has arrived. Safe to cancel: nothing is lost.
  [[nodiscard]] asio::awaitable<void> wait() const;
  // From now on the next SIGTERM or SIGINT ends the process at once, with status 1.
  static void end_process_on_next();

  struct State;

 private:
  explicit ShutdownSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ovrin::server
