#include "hypr-capture/lease.hpp"

#include <utility>

namespace hypr::capture {

// FrameLease holds a captured buffer and returns its slot to the capture thread at most once. It
// does this by sending a Release command with the buffer's slot and generation through the stored
// sender. Moving a lease empties the source's sender, so only the new owner releases; move
// assignment first releases the frame the target already held.
FrameLease::FrameLease(CommandSender release, SharedCaptureBuffer buffer,
                       std::vector<DamageRect> damage, std::uint64_t presented_ns,
                       std::uint64_t sequence, std::uint32_t transform)
    : release_(std::move(release)),
      damage_(std::move(damage)),
      buffer_(std::move(buffer)),
      presented_ns_(presented_ns),
      sequence_(sequence),
      transform_(transform) {}

FrameLease::FrameLease(FrameLease&& other) noexcept
    : release_(std::exchange(other.release_, std::nullopt)),
      damage_(std::move(other.damage_)),
      buffer_(std::move(other.buffer_)),
      presented_ns_(other.presented_ns_),
      sequence_(other.sequence_),
      transform_(other.transform_) {}

FrameLease& FrameLease::operator=(FrameLease&& other) noexcept {
  if (this != &other) {
    release_frame();
    release_ = std::exchange(other.release_, std::nullopt);
    damage_ = std::move(other.damage_);
    buffer_ = std::move(other.buffer_);
    presented_ns_ = other.presented_ns_;
    sequence_ = other.sequence_;
    transform_ = other.transform_;
  }
  return *this;
}

void FrameLease::release_frame() noexcept {
  // The sender is taken out before sending, so a second call, or a call on a moved-from lease,
  // does nothing.
  if (!release_) return;
  auto sender = std::move(*release_);
  release_.reset();
  if (buffer_ && sender) {
    try {
      (void)sender(thread::Release{buffer_->slot, buffer_->generation});
    } catch (...) {
      // A thread that is gone loses the release; nothing else can be done here.
    }
  }
}

}  // namespace hypr::capture
