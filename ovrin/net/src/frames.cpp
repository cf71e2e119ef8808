/*
 * Carries decoded pictures from the network side to the window through one bounded queue that both
 * ends share under a mutex. try_send never blocks: it answers Accepted, Full with the item handed
 * back, or Closed. Each end marks itself dead on close so the other can see it.
 */
#include "ovrin-net/frames.hpp"

namespace ovrin::net {

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

FrameSender::TrySend FrameSender::try_send(FrameItem item) {
  if (!state_) return {Sent::Closed, std::nullopt};
  std::unique_lock lock(state_->mutex);
  if (!state_->receiver_alive) {
    lock.unlock();  // the picture goes back to its pool outside the lock
    return {Sent::Closed, std::nullopt};
  }
  // A full queue hands the item back unsent, so the caller decides whether to keep it.
  if (state_->queue.size() >= detail::FramesState::CAPACITY) return {Sent::Full, std::move(item)};
  state_->queue.push_back(std::move(item));
  return {Sent::Accepted, std::nullopt};
}

void FrameSender::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
  state_.reset();
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::optional<FrameItem> FrameReceiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  FrameItem item = std::move(state_->queue.front());
  state_->queue.pop_front();
  return item;
}

bool FrameReceiver::disconnected() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  // Pictures queued before the sender closed are still delivered before this reports true.
  return !state_->sender_alive && state_->queue.empty();
}

void FrameReceiver::close() {
  if (!state_) return;
  std::deque<FrameItem> dropped;  // pictures go back to their pools outside the lock
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }
  state_.reset();
}

FramesChannel make_frames_channel() {
  auto state = std::make_shared<detail::FramesState>();
  return FramesChannel{FrameSender(state), FrameReceiver(state)};
}

}  // namespace ovrin::net
