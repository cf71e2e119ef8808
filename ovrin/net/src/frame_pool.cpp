/*
 * Recycles pixel buffers between decoding and display: take hands out a spare whose capacity fits,
 * give_back keeps up to MAX_SPARES of them favouring the larger, and a PooledFrame returns its
 * buffer when reassigned. One mutex guards the spare list, while growing and freeing buffer memory
 * happen outside it.
 */
#include "ovrin-net/frame_pool.hpp"

#include <algorithm>
#include <utility>

namespace ovrin::net {

std::vector<std::uint8_t> FramePool::take(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard lock(mutex_);
    // First fit, not best fit; the taken slot is filled from the back, so removal is constant time
    // and order is not kept.
    const auto fits = std::find_if(spares_.begin(), spares_.end(), [&](const auto& b) { return b.capacity() >= size; });
    if (fits != spares_.end()) {
      buffer = std::move(*fits);
      *fits = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  // Outside the lock: growing a new buffer touches every page.
  buffer.resize(size);
  return buffer;
}

void FramePool::give_back(std::vector<std::uint8_t> buffer) {
  std::vector<std::uint8_t> freed;  // released after the lock
  std::lock_guard lock(mutex_);
  if (spares_.size() < MAX_SPARES) {
    spares_.push_back(std::move(buffer));
    return;
  }
  // When full, the smallest spare is replaced only by a larger buffer; the loser moves into freed,
  // declared before the guard, so it is destroyed after the unlock.
  auto smallest = std::min_element(spares_.begin(), spares_.end(),
                                   [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
  if (smallest->capacity() < buffer.capacity()) {
    freed = std::exchange(*smallest, std::move(buffer));
  } else {
    freed = std::move(buffer);
  }
}

std::vector<std::size_t> FramePool::spare_capacities() const {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> out;
  for (const auto& b : spares_) out.push_back(b.capacity());
  return out;
}

PooledFrame& PooledFrame::operator=(PooledFrame&& other) noexcept {
  if (this != &other) {
    return_to_pool();
    data_ = std::move(other.data_);
    pool_ = std::move(other.pool_);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

void PooledFrame::return_to_pool() {
  if (pool_ && data_.capacity() > 0) pool_->give_back(std::move(data_));
  data_ = {};
  pool_.reset();
}

}  // namespace ovrin::net
