#pragma once
// One piece of blocking work kept running in the background between coroutines of one
// thread: started now, its result collected later. Pipelines a file's writes behind
// its acknowledgements and its next read behind the current send.

#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ovrin-async/blocking.hpp"
#include "ovrin-async/local_task.hpp"
#include "ovrin-async/wake.hpp"

namespace ovrin::async {

template <class R>
class Background {
 public:
  [[nodiscard]] bool running() const { return state_ && state_->running; }
  [[nodiscard]] bool has_result() const { return state_ && state_->result.has_value(); }

  // Starts `job` on the blocking pool, its result handed back on `executor`; at most one
  // job runs at a time (collect first).
  template <class F>
  void start(const asio::any_io_executor& executor, F job) {
    if (!state_) state_ = std::make_shared<State>(executor);
    state_->running = true;
    spawn_local(executor, run(state_, std::move(job)));
  }

  // The result of the job started last, once it is done; nothing when none was started.
  asio::awaitable<std::optional<R>> collect() const {
    auto state = state_;
    if (!state) co_return std::nullopt;
    while (state->running) co_await state->done.wait();
    co_return std::exchange(state->result, std::nullopt);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : done(executor) {}
    Wake done;
    bool running = false;
    std::optional<R> result;
  };

  template <class F>
  static asio::awaitable<void> run(std::shared_ptr<State> state, F job) {
    auto result = co_await run_blocking(std::move(job));
    state->result = std::move(result);
    state->running = false;
    state->done.notify();
  }

  std::shared_ptr<State> state_;
};

}  // namespace ovrin::async
