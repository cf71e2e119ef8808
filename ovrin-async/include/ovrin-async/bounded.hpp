#pragma once
// A bounded channel between coroutines of one thread (single-threaded executor, no locks).
//
// Senders that find the channel full wait, and are admitted in the order they arrived.
// `recv` is cancel-safe: a cancelled receive takes nothing, so it can be a select branch;
// a cancelled send puts nothing. Once the receiver is closed or gone every send fails;
// once every sender is gone the receiver drains what is queued and then yields nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ovrin-async/broadcast.hpp"

namespace ovrin::async {
namespace detail {

template <class T>
struct BoundedState {
  BoundedState(const asio::any_io_executor& executor, std::size_t capacity_)
      : changed(executor), capacity(capacity_) {}

  [[nodiscard]] bool has_room() const { return queue.size() < capacity; }

  Broadcast changed;  // an item came or went, an end closed, a waiting sender left
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // the receiver closed or went
  std::list<std::uint64_t> waiting;  // senders waiting for room, oldest first
  std::uint64_t next_ticket = 0;
};

}  // namespace detail

enum class TrySend : std::uint8_t { Sent, Full, Closed };

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> state) : state_(std::move(state)) {}
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    if (state_) ++state_->senders;
  }
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { release(); }

  // Waits for room behind the senders already waiting, then queues `value`. False (the
  // value dropped) when the receiver is closed or gone.
  asio::awaitable<bool> send(T value) const {
    auto state = state_;
    if (!state || state->closed) co_return false;
    if (state->waiting.empty() && state->has_room()) {
      push(*state, std::move(value));
      co_return true;
    }
    state->waiting.push_back(state->next_ticket++);
    const auto ticket = std::prev(state->waiting.end());
    struct Leave {
      detail::BoundedState<T>& state;
      std::list<std::uint64_t>::iterator ticket;
      ~Leave() {
        state.waiting.erase(ticket);
        state.changed.notify_all();  // the next waiting sender may be first now
      }
    } leave{*state, ticket};
    for (;;) {
      co_await state->changed.wait();
      if (state->closed) co_return false;
      if (state->waiting.begin() == ticket && state->has_room()) {
        push(*state, std::move(value));
        co_return true;
      }
    }
  }

  // Queues `value` only when that needs no wait.
  [[nodiscard]] TrySend try_send(T value) const {
    if (!state_ || state_->closed) return TrySend::Closed;
    if (!state_->waiting.empty() || !state_->has_room()) return TrySend::Full;
    push(*state_, std::move(value));
    return TrySend::Sent;
  }

  [[nodiscard]] bool is_closed() const { return !state_ || state_->closed; }

 private:
  static void push(detail::BoundedState<T>& state, T value) {
    state.queue.push_back(std::move(value));
    state.changed.notify_all();
  }

  void release() {
    if (!state_) return;
    if (--state_->senders == 0) state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state) : state_(std::move(state)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
    drop();
    state_ = std::move(other.state_);
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { drop(); }

  // The next item; nothing once every sender is gone (or the channel was closed) and
  // the queue is drained. Throws asio's operation_aborted when cancelled, taking nothing.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      if (auto item = take(*state)) co_return item;
      if (state->senders == 0 || state->closed) co_return std::nullopt;
      co_await state->changed.wait();
    }
  }

  [[nodiscard]] std::optional<T> try_recv() { return take(*state_); }

  // What `recv` would give now, without waiting: the next item, or an empty item once
  // the channel has ended and is drained; nothing while it is open and empty.
  [[nodiscard]] std::optional<std::optional<T>> poll() {
    if (auto item = take(*state_)) return item;
    if (state_->senders == 0 || state_->closed) return std::optional<T>();
    return std::nullopt;
  }

  // Completes once `poll` may have something: an item, or the end. A wake-up promises
  // only a look. Takes nothing, and a cancelled wait returns instead of throwing, so it
  // is a cheap select branch.
  asio::awaitable<void> ready() {
    auto state = state_;
    if (!state->queue.empty() || state->senders == 0 || state->closed) co_return;
    co_await state->changed.wait_quietly();
  }

  // Refuses every further send; queued items can still be received.
  void close() {
    state_->closed = true;
    state_->changed.notify_all();
  }

  [[nodiscard]] std::size_t size() const { return state_->queue.size(); }
  [[nodiscard]] bool senders_gone() const { return state_->senders == 0; }

 private:
  static std::optional<T> take(detail::BoundedState<T>& state) {
    if (state.queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(state.queue.front()));
    state.queue.pop_front();
    state.changed.notify_all();
    return item;
  }

  void drop() {
    if (!state_) return;
    state_->closed = true;
    std::deque<T> dropped;
    dropped.swap(state_->queue);
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
struct BoundedChannel {
  BoundedSender<T> sender;
  BoundedReceiver<T> receiver;
};

// A channel of `capacity` items (at least 1) whose waits run on `executor`.
template <class T>
BoundedChannel<T> make_bounded_channel(const asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(executor, capacity == 0 ? 1 : capacity);
  return BoundedChannel<T>{BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace ovrin::async
