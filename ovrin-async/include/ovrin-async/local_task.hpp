#pragma once
// Local tasks: coroutines started on a single-threaded executor that their starter can
// cancel. A task first runs when its starter next waits. `cancel` stops it at its current
// or next suspension point (asio's operation_aborted unwinds it, running its destructors);
// a task that has ended ignores it. A task that ends with any other exception is logged.

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

namespace ovrin::async {

class TaskHandle {
 public:
  struct State {
    asio::cancellation_signal signal;
    bool finished = false;
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void cancel() const;
  [[nodiscard]] bool finished() const { return !state_ || state_->finished; }

 private:
  std::shared_ptr<State> state_;
};

// Starts `task` on `executor`. Dropping the handle leaves the task running.
TaskHandle spawn_local(const asio::any_io_executor& executor, asio::awaitable<void> task);

}  // namespace ovrin::async
