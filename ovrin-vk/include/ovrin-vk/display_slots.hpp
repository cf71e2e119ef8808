#pragma once
// The decode pipeline's display images as slots: which one the next picture is written
// into, which ones the window may still show, and how they come back. Each hand-out has
// its own serial, so a late release of an earlier hand-out never frees a slot that was
// handed out again. A slot the window may still show is never written: the pool grows,
// and when it cannot, the picture is skipped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ovrin-vk/error.hpp"

namespace ovrin::vk {

struct SlotRelease {
  std::uint64_t generation = 0;
  std::uint64_t slot = 0;
  std::uint64_t serial = 0;
};

// Unbounded, many senders (the window's threads), one receiver (the decoder's thread).
class ReleaseChannel {
 public:
  void send(const SlotRelease& release);
  [[nodiscard]] std::optional<SlotRelease> try_receive();
  [[nodiscard]] std::optional<SlotRelease> receive_for(std::chrono::nanoseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<SlotRelease> queue_;
};

// Time as the slots see it; tests bring their own.
class SlotClock {
 public:
  virtual ~SlotClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  // Up to `limit` for a release on `channel`.
  [[nodiscard]] virtual std::optional<SlotRelease> wait_release(ReleaseChannel& channel,
                                                                std::chrono::nanoseconds limit) = 0;
};

[[nodiscard]] std::shared_ptr<SlotClock> steady_slot_clock();

enum class SlotChoiceKind : std::uint8_t {
  Free,  // write into `slot`
  Grow,  // add one display image as slot `slot`, then call `grown`
  Skip,  // every slot is held: do not recombine this picture
};

struct SlotChoice {
  SlotChoiceKind kind = SlotChoiceKind::Free;
  std::size_t slot = 0;
};

class DisplaySlots {
 public:
  static constexpr std::size_t POOL_SIZE = 3;
  // The channel holds two, one is parked, one shown, one GTK may still draw, one written.
  static constexpr std::size_t MAX_POOL_SIZE = 6;
  static constexpr std::chrono::milliseconds RELEASE_WAIT{100};

  DisplaySlots(std::shared_ptr<ReleaseChannel> channel, std::shared_ptr<SlotClock> clock);

  // Frees what came back; then the lowest free slot, a new slot below the maximum, or,
  // after waiting 100 ms at the maximum, a skip with the warning
  // "display frames not released; skipping a picture".
  [[nodiscard]] SlotChoice next();
  // The pool gained the slot a `Grow` named.
  void grown();
  // Marks the slot in use and gives the serial of this hand-out.
  [[nodiscard]] std::uint64_t hand_out(std::size_t slot);
  // Takes back a hand-out that never reached the window.
  void cancel(std::size_t slot);
  // A new pool of `count` free slots in a new generation.
  void rebuild(std::size_t count = POOL_SIZE);

  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  [[nodiscard]] bool in_use(std::size_t slot) const { return slots_.at(slot).in_use; }
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] const std::shared_ptr<ReleaseChannel>& channel() const { return channel_; }

 private:
  struct Slot {
    bool in_use = false;
    std::uint64_t serial = 0;  // of the current hand-out
  };
  void apply(const SlotRelease& release);
  [[nodiscard]] std::optional<std::size_t> lowest_free() const;

  std::shared_ptr<ReleaseChannel> channel_;
  std::shared_ptr<SlotClock> clock_;
  std::vector<Slot> slots_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_serial_ = 1;
};

// ---- output zoom ----

// max(1, min(m / max(height, 1), m / max(width, 1))).
[[nodiscard]] std::uint32_t largest_output_zoom(std::uint32_t max_dimension, std::uint32_t width,
                                                std::uint32_t height);
// 1 for 0, else the request limited to the largest zoom.
[[nodiscard]] std::uint32_t output_zoom_for(std::uint32_t requested, std::uint32_t max_dimension,
                                            std::uint32_t width, std::uint32_t height);

// What a zoom change needs of the pool's owner.
class ZoomedPool {
 public:
  virtual ~ZoomedPool() = default;
  // Until no submitted work still writes the display images.
  [[nodiscard]] virtual Result<void> wait_idle() = 0;
  // Builds `count` display images at `zoom` and puts them in place of the old ones;
  // nothing changes when it fails.
  [[nodiscard]] virtual Result<void> replace_pool(std::uint32_t zoom, std::size_t count) = 0;
};

// Applies a requested zoom: nothing at all when the zoom in force stays, else a wait, a
// new pool and a new slot generation. A failure leaves pool, zoom and generation.
[[nodiscard]] Result<std::uint32_t> change_output_zoom(DisplaySlots& slots, std::uint32_t& zoom,
                                                       std::uint32_t requested, std::uint32_t max_dimension,
                                                       std::uint32_t width, std::uint32_t height,
                                                       ZoomedPool& pool);

}  // namespace ovrin::vk
