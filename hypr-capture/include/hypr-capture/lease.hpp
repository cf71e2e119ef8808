#pragma once
// A captured frame lent to the owner. While it lives the thread never captures into its
// slot; destroying it gives the slot back.

#include <cstdint>
#include <optional>
#include <vector>

#include "hypr-capture/buffer.hpp"
#include "hypr-capture/command.hpp"

namespace hypr::capture {

class FrameLease {
 public:
  FrameLease() = default;
  FrameLease(CommandSender release, SharedCaptureBuffer buffer, std::vector<DamageRect> damage,
             std::uint64_t presented_ns, std::uint64_t sequence, std::uint32_t transform);
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;
  // The moved-from lease keeps no release handle, so each lease releases at most once.
  FrameLease(FrameLease&& other) noexcept;
  FrameLease& operator=(FrameLease&& other) noexcept;
  ~FrameLease() { release_frame(); }

  // Gives the slot back now; a second call does nothing.
  void release_frame() noexcept;

  [[nodiscard]] const CaptureBuffer& buffer() const { return *buffer_; }
  [[nodiscard]] const SharedCaptureBuffer& shared_buffer() const { return buffer_; }
  [[nodiscard]] const std::vector<DamageRect>& damage() const { return damage_; }
  [[nodiscard]] std::uint64_t presented_ns() const { return presented_ns_; }
  [[nodiscard]] std::uint64_t sequence() const { return sequence_; }
  [[nodiscard]] std::uint32_t transform() const { return transform_; }
  [[nodiscard]] bool released() const { return !release_; }

 private:
  std::optional<CommandSender> release_;
  std::vector<DamageRect> damage_;
  SharedCaptureBuffer buffer_;
  std::uint64_t presented_ns_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint32_t transform_ = 0;
};

}  // namespace hypr::capture
