/*
 * Starts coroutines with `co_spawn`, with the completion handler bound to a cancellation slot in a
 * shared `State`. The returned handle and that handler both hold the `State`. `cancel` emits
 * terminal cancellation on it. The handler marks the task finished and logs any failure other than
 * `operation_aborted`.
 */
#include "ovrin-async/local_task.hpp"

#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "log_targets.hpp"

namespace ovrin::async {
namespace {

asio::awaitable<void> run_task(asio::any_io_executor executor, asio::awaitable<void> task) {
  // The starter keeps running until it waits, whatever the executor's dispatch rules.
  co_await asio::post(executor, asio::use_awaitable);
  co_await std::move(task);
}

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    // Rethrowing is the only way to inspect what an `exception_ptr` holds.
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void TaskHandle::cancel() const {
  if (!state_ || state_->finished) return;
  // Terminal is the strongest cancellation type, so every asio wait that can be cancelled at all
  // honours it.
  state_->signal.emit(asio::cancellation_type::terminal);
}

TaskHandle spawn_local(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto state = std::make_shared<TaskHandle::State>();
  asio::co_spawn(executor, run_task(executor, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr failure) {
                   // Set whether the task succeeded, failed or was cancelled.
                   state->finished = true;
                   // Ending with `operation_aborted` is the expected end of a cancelled task, so
                   // it is not logged.
                   if (failure && !is_cancellation(failure)) {
                     log_tasks.error("local task failed", log::kv("error", describe(failure)));
                   }
                 }));
  return TaskHandle(std::move(state));
}

}  // namespace ovrin::async
