#pragma once
// An unbounded multi-producer, single-consumer channel. Senders never wait and may live
// on any thread; the receiver awaits on its executor or polls with `try_recv`.
//
// `recv` is cancel-safe: a cancelled receive takes no item, so it can be a select branch.
// It yields nothing once every sender is gone and the queue is drained. Sends fail once
// the receiver is gone.
//
// A channel made before the receiving thread's runtime exists starts without an
// executor; its receiver `attach`es to one before its first `recv` (items sent
// meanwhile wait in the queue).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ovrin::transport {

// A wake-up signal any thread may ring, holding at most one pending wake; the sources' own state is the truth.
// Several sources may share one, so a task can wait for whichever has something.
using ThreadWake = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

[[nodiscard]] inline std::shared_ptr<ThreadWake> make_thread_wake(const asio::any_io_executor& executor) {
  return std::make_shared<ThreadWake>(executor, 1);
}

namespace detail {

template <class T>
struct UnboundedState {
  UnboundedState() = default;
  explicit UnboundedState(const asio::any_io_executor& executor) : wake(make_thread_wake(executor)) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Holds at most one wake-up; the queue itself is the truth. Set when the receiver
  // attaches and dropped when it goes, both by the receiver's thread under `mutex`; senders
  // use it only under `mutex`, so none touches it once the receiver's runtime may be gone.
  std::shared_ptr<ThreadWake> wake;

  // Under `mutex`. A waiting receive completes through its executor, never inside
  // try_send, so holding the lock here cannot deadlock.
  void notify_locked() {
    if (wake) wake->try_send(std::error_code{}, true);
  }
};

}  // namespace detail

template <class T>
class WeakUnboundedSender;

template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> state) : state_(std::move(state)) {}
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& other) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { release(); }

  // Queues `value`; false (and the value dropped) once the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->notify_locked();
    return true;
  }

  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // A handle that does not keep the channel open.
  [[nodiscard]] WeakUnboundedSender<T> downgrade() const { return WeakUnboundedSender<T>(state_); }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->notify_locked();
    }
    state_.reset();
  }

  std::shared_ptr<detail::UnboundedState<T>> state_;
};

// Sends only while some strong sender still exists: once every `UnboundedSender` is gone
// the receiver may already have seen the end, so `lock` gives nothing.
template <class T>
class WeakUnboundedSender {
 public:
  WeakUnboundedSender() = default;
  explicit WeakUnboundedSender(const std::shared_ptr<detail::UnboundedState<T>>& state) : state_(state) {}

  [[nodiscard]] std::optional<UnboundedSender<T>> lock() const {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    {
      std::lock_guard lock(state->mutex);
      if (state->senders == 0) return std::nullopt;
      ++state->senders;
    }
    return UnboundedSender<T>(std::move(state));
  }

 private:
  std::weak_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> state) : state_(std::move(state)) {}
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  ~UnboundedReceiver() { close(); }

  // Binds the receiving side to `executor` for a channel made without one; the first
  // `recv` attaches to its own executor when this was not called.
  void attach(const asio::any_io_executor& executor) {
    if (state_->wake) return;  // only this receiver's thread writes it
    attach(make_thread_wake(executor));
  }
  // Binds the receiving side to a wake shared with other sources; then wait on that
  // wake and take items with `try_recv`.
  void attach(std::shared_ptr<ThreadWake> wake) {
    std::lock_guard lock(state_->mutex);
    if (state_->wake) return;
    state_->wake = std::move(wake);
    // Items sent before are waiting already.
    if (!state_->queue.empty() || state_->senders == 0) state_->notify_locked();
  }

  // The next item; nothing once every sender is gone and the queue is empty. Throws
  // asio's operation_aborted when cancelled, without taking an item.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state->wake) attach(co_await asio::this_coro::executor);
    for (;;) {
      auto cancel = co_await asio::this_coro::cancellation_state;
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          // A wake-up that arrived after the caller gave up must not take the item.
          if (cancel.cancelled() != asio::cancellation_type::none) {
            throw std::system_error(asio::error::operation_aborted);
          }
          T value = std::move(state->queue.front());
          state->queue.pop_front();
          co_return std::optional<T>(std::move(value));
        }
        if (state->senders == 0) co_return std::nullopt;
      }
      co_await state->wake->async_receive(asio::use_awaitable);
    }
  }

  // Completes once `poll` may have something: an item, or the end. A wake-up promises
  // only a look. Takes nothing, and a cancelled wait returns instead of throwing, so it
  // is a cheap select branch.
  asio::awaitable<void> ready() {
    auto state = state_;
    if (!state->wake) attach(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(state->mutex);
      if (!state->queue.empty() || state->senders == 0) co_return;
    }
    auto [ec, woken] = co_await state->wake->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)woken;
  }

  // The next item if one is queued.
  [[nodiscard]] std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  // What `recv` would give now, without waiting: the next item, or an empty item once
  // every sender is gone and the queue is drained; nothing while the channel is open and
  // empty.
  [[nodiscard]] std::optional<std::optional<T>> poll() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      std::optional<T> value(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return value;
    }
    if (state_->senders == 0) return std::optional<T>();
    return std::nullopt;
  }

  // True once every sender is gone (items may still be queued).
  [[nodiscard]] bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->wake.reset();
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
struct UnboundedChannel {
  UnboundedSender<T> sender;
  UnboundedReceiver<T> receiver;
};

// A new channel whose receiver waits on `executor`.
template <class T>
UnboundedChannel<T> make_unbounded_channel(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::UnboundedState<T>>(executor);
  return UnboundedChannel<T>{UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

// A new channel whose receiver attaches to its executor later (or only ever polls).
template <class T>
UnboundedChannel<T> make_unbounded_channel() {
  auto state = std::make_shared<detail::UnboundedState<T>>();
  return UnboundedChannel<T>{UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace ovrin::transport
