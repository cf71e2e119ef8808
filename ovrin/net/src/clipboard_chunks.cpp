/*
 * Implements a mutex-guarded queue of chunks between two threads, with a producer end and a
 * consumer end. Each end may register a notify callback, which the other end's operations call.
 * Every notifier is copied under the lock and called after it is released, so a callback can
 * re-enter the channel without deadlocking. ClipboardChunkSink closes its end when destroyed, and
 * PasteStatus keeps the first outcome it is given.
 */
#include "ovrin-net/clipboard_chunks.hpp"

#include <utility>

namespace ovrin::net {

namespace {

void call(const std::function<void()>& notify) {
  if (notify) notify();
}

}  // namespace

ChunkChannel::Push ChunkChannel::try_push(ChunkItem& item) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    // Once either end is closed, the push fails with Closed and the item is not moved, so the
    // caller still holds it.
    if (consumer_closed_ || producer_closed_) return Push::Closed;
    // When CAPACITY items are queued, the push returns Full and leaves the item with the caller.
    if (queue_.size() >= CAPACITY) return Push::Full;
    queue_.push_back(std::move(item));
    notify = consumer_notify_;
  }
  call(notify);
  return Push::Sent;
}

void ChunkChannel::close_producer() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (producer_closed_) return;
    producer_closed_ = true;
    notify = consumer_notify_;
  }
  call(notify);
}

void ChunkChannel::abandon_producer() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    if (producer_closed_) return;
    producer_closed_ = true;
    abandoned_ = true;
    notify = consumer_notify_;
  }
  call(notify);
}

bool ChunkChannel::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool ChunkChannel::consumer_closed() const {
  std::lock_guard lock(mutex_);
  return consumer_closed_;
}

void ChunkChannel::set_producer_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  producer_notify_ = std::move(notify);
}

std::optional<ChunkItem> ChunkChannel::try_pop() {
  std::function<void()> notify;
  std::optional<ChunkItem> item;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    item.emplace(std::move(queue_.front()));
    queue_.pop_front();
    notify = producer_notify_;
  }
  call(notify);
  return item;
}

// The producer has closed and every queued item has been popped.
bool ChunkChannel::ended() const {
  std::lock_guard lock(mutex_);
  return producer_closed_ && queue_.empty();
}

void ChunkChannel::close_consumer() {
  std::function<void()> notify;
  // Queued items are swapped out under the lock and destroyed only when this function returns,
  // after the lock is released and the producer has been notified.
  std::deque<ChunkItem> dropped;
  {
    std::lock_guard lock(mutex_);
    if (consumer_closed_) return;
    consumer_closed_ = true;
    dropped.swap(queue_);
    notify = producer_notify_;
  }
  call(notify);
}

void ChunkChannel::set_consumer_notify(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  consumer_notify_ = std::move(notify);
}

ClipboardChunkSink::~ClipboardChunkSink() {
  if (end == End::Producer) {
    channel->abandon_producer();
  } else {
    channel->close_consumer();
  }
}

void PasteStatus::set(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Only the first outcome is kept; later calls change nothing.
  if (!outcome_) outcome_.emplace(std::move(error));
}

std::optional<std::optional<std::string>> PasteStatus::get() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

}  // namespace ovrin::net
