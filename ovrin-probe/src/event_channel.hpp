#pragma once
// How compositor threads report to a check: a callback that forwards each event into an
// unbounded channel, on which the check's thread waits with time-outs. Events sent after
// the check has dropped its receiver are discarded; the callback never blocks or fails.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ovrin::probe {

namespace detail {
template <class T>
struct EventQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> events;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// The sending end, as the callback a compositor thread calls.
template <class T>
class ForwardEvent {
 public:
  explicit ForwardEvent(std::shared_ptr<detail::EventQueue<T>> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
  ForwardEvent(const ForwardEvent& other) : ForwardEvent(other.queue_) {}
  ForwardEvent(ForwardEvent&& other) noexcept = default;
  ForwardEvent& operator=(const ForwardEvent&) = delete;
  ForwardEvent& operator=(ForwardEvent&&) = delete;
  ~ForwardEvent() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    if (--queue_->senders == 0) queue_->ready.notify_all();
  }

  void operator()(T event) const {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_alive) return;
    queue_->events.push_back(std::move(event));
    queue_->ready.notify_one();
  }

 private:
  std::shared_ptr<detail::EventQueue<T>> queue_;
};

enum class RecvStatus { Event, Timeout, Closed };

template <class T>
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventQueue<T>> queue) : queue_(std::move(queue)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    queue_->events.clear();
  }

  // The next event within `timeout`; Closed once every sender is gone and nothing is left.
  [[nodiscard]] std::pair<RecvStatus, std::optional<T>> recv_timeout(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait_for(lock, timeout, [&] { return !queue_->events.empty() || queue_->senders == 0; });
    if (!queue_->events.empty()) {
      T event = std::move(queue_->events.front());
      queue_->events.pop_front();
      return {RecvStatus::Event, std::move(event)};
    }
    return {queue_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
  }

 private:
  std::shared_ptr<detail::EventQueue<T>> queue_;
};

template <class T>
[[nodiscard]] std::pair<ForwardEvent<T>, EventReceiver<T>> event_channel() {
  auto queue = std::make_shared<detail::EventQueue<T>>();
  return {ForwardEvent<T>(queue), EventReceiver<T>(queue)};
}

}  // namespace ovrin::probe
