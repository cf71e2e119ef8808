#pragma once
// An asynchronous lock with one holder, between coroutines of one thread. Waiting
// coroutines take it in the order they arrived. The lock can be closed for good: every
// waiting and every later `lock` then yields nothing at once, and a holder's release no
// longer reopens it. Copies share one lock.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ovrin-async/broadcast.hpp"

namespace ovrin::async {

class AsyncLock {
  struct State {
    explicit State(const asio::any_io_executor& executor) : changed(executor) {}
    detail::Broadcast changed;
    bool held = false;
    bool closed = false;
    std::list<std::uint64_t> waiting;  // oldest first
    std::uint64_t next_ticket = 0;
  };

 public:
  // Holding the lock; destroying it releases the lock.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (!state_) return;
      if (!state_->closed) state_->held = false;  // a closed lock stays shut
      state_->changed.notify_all();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  explicit AsyncLock(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  // The lock, once every earlier waiter had it; nothing when the lock is or gets closed.
  // Throws asio's operation_aborted when cancelled (leaving the queue).
  asio::awaitable<std::optional<Guard>> lock() const {
    auto state = state_;
    if (state->closed) co_return std::nullopt;
    if (!state->held && state->waiting.empty()) {
      state->held = true;
      co_return Guard(state);
    }
    state->waiting.push_back(state->next_ticket++);
    const auto ticket = std::prev(state->waiting.end());
    struct Leave {
      State& state;
      std::list<std::uint64_t>::iterator ticket;
      ~Leave() {
        state.waiting.erase(ticket);
        state.changed.notify_all();
      }
    } leave{*state, ticket};
    for (;;) {
      co_await state->changed.wait();
      if (state->closed) co_return std::nullopt;
      if (!state->held && state->waiting.begin() == ticket) {
        state->held = true;
        co_return Guard(state);
      }
    }
  }

  // Closes the lock for good.
  void close() const {
    state_->closed = true;
    state_->changed.notify_all();
  }

  [[nodiscard]] bool is_closed() const { return state_->closed; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovrin::async
