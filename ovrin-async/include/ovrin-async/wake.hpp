#pragma once
// A one-permit wake-up between coroutines of one thread. `notify` stores at most one
// permit; `wait` takes it, waiting when there is none. A notification given while nobody
// waits is kept for the next wait. `wait` is cancel-safe: a cancelled wait leaves the
// permit in place. Copies share one signal.

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ovrin-async/broadcast.hpp"

namespace ovrin::async {

class Wake {
 public:
  explicit Wake(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  void notify() const {
    state_->permit = true;
    state_->changed.notify_all();
  }

  // Throws asio's operation_aborted when cancelled.
  asio::awaitable<void> wait() const {
    auto state = state_;
    while (!state->permit) co_await state->changed.wait();
    state->permit = false;
  }

  [[nodiscard]] bool has_permit() const { return state_->permit; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : changed(executor) {}
    detail::Broadcast changed;
    bool permit = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ovrin::async
