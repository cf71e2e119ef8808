/*
 * Holds one keymap text that a publisher replaces and receivers watch: each publish bumps a
 * version, and a receiver compares it with the version it last read. Both sides share one
 * KeymapWatchState under a mutex; each receiver's wake-up is a shared slot holding a ThreadWake,
 * listed weakly in the state, so publish and close can rouse receivers waiting in changed or that
 * attached a wake of their own.
 */
#include "ovrin-net/keymap_watch.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ovrin::net {
namespace detail {

struct KeymapWatchState {
  std::mutex mutex;
  std::string text;
  std::uint64_t version = 0;
  bool publisher_alive = true;
  // Receivers inside `changed`.
  std::size_t waiting = 0;
  // Each attached receiver's wake-up.
  std::vector<std::weak_ptr<std::shared_ptr<transport::ThreadWake>>> wakes;

  // Under `mutex`. A waiting receive completes through its executor, never inside
  // try_send, so holding the lock here is safe.
  void wake_all() {
    // Entries from destroyed receivers are pruned here, so the list does not grow with every
    // subscribe.
    std::erase_if(wakes, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : wakes) {
      // A slot still empty, or reset by a receiver's destructor, is skipped.
      if (auto wake = weak.lock(); wake && *wake) (*wake)->try_send(std::error_code{}, true);
    }
  }
};

}  // namespace detail

KeymapPublisher::KeymapPublisher() : state_(std::make_shared<detail::KeymapWatchState>()) {}

KeymapPublisher& KeymapPublisher::operator=(KeymapPublisher&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

KeymapPublisher::~KeymapPublisher() { close(); }

void KeymapPublisher::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->publisher_alive = false;
  state_->wake_all();
  state_.reset();
}

void KeymapPublisher::publish(std::string keymap) const {
  std::lock_guard lock(state_->mutex);
  state_->text = std::move(keymap);
  // Receivers detect the version, not the text, so publishing the same text again still counts as
  // a change.
  ++state_->version;
  state_->wake_all();
}

KeymapReceiver KeymapPublisher::subscribe() const { return KeymapReceiver(state_); }

std::size_t KeymapPublisher::receivers_waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

KeymapReceiver::KeymapReceiver(std::shared_ptr<detail::KeymapWatchState> state)
    : state_(std::move(state)), wake_(std::make_shared<std::shared_ptr<transport::ThreadWake>>()) {
  std::lock_guard lock(state_->mutex);
  // Starting at the current version means a keymap published before subscribing is not reported as
  // a change.
  seen_ = state_->version;
  state_->wakes.push_back(wake_);
}

KeymapReceiver::~KeymapReceiver() {
  // After this no publish reaches the wake, whose runtime may go away next.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  wake_->reset();
}

std::string KeymapReceiver::read_and_mark_seen() {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
  return state_->text;
}

std::string KeymapReceiver::peek() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

bool KeymapReceiver::has_changed() const {
  std::lock_guard lock(state_->mutex);
  return state_->version != seen_;
}

bool KeymapReceiver::publisher_gone() const {
  std::lock_guard lock(state_->mutex);
  return !state_->publisher_alive;
}

void KeymapReceiver::attach(std::shared_ptr<transport::ThreadWake> wake) {
  std::lock_guard lock(state_->mutex);
  *wake_ = std::move(wake);
  // A change or closed publisher that came before attach wakes it at once, since a publish could
  // not reach the empty slot.
  if (state_->version != seen_ || !state_->publisher_alive) (*wake_)->try_send(std::error_code{}, true);
}

asio::awaitable<bool> KeymapReceiver::changed() {
  auto executor = co_await asio::this_coro::executor;
  auto state = state_;
  auto wake = wake_;
  {
    std::lock_guard lock(state->mutex);
    // The first wait makes a wake on this coroutine's executor unless attach already set one.
    if (!*wake) *wake = transport::make_thread_wake(executor);
    ++state->waiting;
  }
  // Also runs when a cancelled wait destroys this frame.
  struct CountedOut {
    detail::KeymapWatchState& state;
    ~CountedOut() {
      std::lock_guard lock(state.mutex);
      --state.waiting;
    }
  } counted_out{*state};
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      // The version is checked before the publisher, so a last publish before close still answers
      // true.
      if (state->version != seen_) co_return true;
      if (!state->publisher_alive) co_return false;
    }
    co_await (*wake)->async_receive(asio::use_awaitable);
  }
}

}  // namespace ovrin::net
