/*
 * Tracks which display images the window still holds. Released frames arrive as generation, slot
 * and serial messages on a mutex-guarded ReleaseChannel. DisplaySlots applies them before choosing
 * a free slot, asking for the pool to grow, or giving up after a bounded wait. The SlotClock
 * interface supplies time and the blocking receive, so waiting need not use the steady clock.
 * Rebuilding for a zoom change starts a new generation, which makes older releases stale.
 */
#include "ovrin-vk/display_slots.hpp"

#include <algorithm>
#include <ovrin-log/log.hpp>
#include <utility>

#include "log_targets.hpp"

namespace ovrin::vk {
namespace {

using ovrin::log::kv;

class SteadySlotClock final : public SlotClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  // Blocks on the channel itself for at most `limit`.
  std::optional<SlotRelease> wait_release(ReleaseChannel& channel, std::chrono::nanoseconds limit) override {
    return channel.receive_for(limit);
  }
};

}  // namespace

void ReleaseChannel::send(const SlotRelease& release) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(release);
  }
  // Notifies after unlocking, so the woken receiver does not block on the mutex again.
  arrived_.notify_one();
}

std::optional<SlotRelease> ReleaseChannel::try_receive() {
  const std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  SlotRelease release = queue_.front();
  queue_.pop_front();
  return release;
}

std::optional<SlotRelease> ReleaseChannel::receive_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups; a timeout with the queue still empty gives
  // nullopt.
  if (!arrived_.wait_for(lock, limit, [this] { return !queue_.empty(); })) return std::nullopt;
  SlotRelease release = queue_.front();
  queue_.pop_front();
  return release;
}

std::shared_ptr<SlotClock> steady_slot_clock() { return std::make_shared<SteadySlotClock>(); }

DisplaySlots::DisplaySlots(std::shared_ptr<ReleaseChannel> channel, std::shared_ptr<SlotClock> clock)
    : channel_(std::move(channel)), clock_(std::move(clock)), slots_(POOL_SIZE) {}

void DisplaySlots::apply(const SlotRelease& release) {
  // Releases of an older pool or of an earlier hand-out of the slot are stale.
  if (release.generation != generation_ || release.slot >= slots_.size()) return;
  Slot& slot = slots_[release.slot];
  // Requiring the serial to match means a late release from an earlier hand-out of this slot
  // cannot free the current one; an already-free slot stays free.
  if (slot.in_use && slot.serial == release.serial) slot.in_use = false;
}

std::optional<std::size_t> DisplaySlots::lowest_free() const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].in_use) return i;
  }
  return std::nullopt;
}

std::size_t DisplaySlots::held() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.in_use; }));
}

SlotChoice DisplaySlots::next() {
  while (auto release = channel_->try_receive()) apply(*release);
  if (auto free = lowest_free()) return {SlotChoiceKind::Free, *free};
  // The index offered is the current size; that slot exists only once the caller has made its
  // image and called grown().
  if (slots_.size() < MAX_POOL_SIZE) return {SlotChoiceKind::Grow, slots_.size()};
  const auto deadline = clock_->now() + RELEASE_WAIT;
  // Each received release is applied. A stale one frees nothing, and the loop waits out the rest
  // of the same deadline.
  for (auto now = clock_->now(); now < deadline; now = clock_->now()) {
    auto release = clock_->wait_release(*channel_, deadline - now);
    if (!release) break;
    apply(*release);
    if (auto free = lowest_free()) return {SlotChoiceKind::Free, *free};
  }
  log_pipeline.warn("display frames not released; skipping a picture", kv("held", held()));
  // The slot value of a Skip carries no meaning.
  return {SlotChoiceKind::Skip, 0};
}

void DisplaySlots::grown() { slots_.emplace_back(); }

std::uint64_t DisplaySlots::hand_out(std::size_t slot) {
  Slot& entry = slots_.at(slot);
  entry.in_use = true;
  // Serials count up across all slots, so no two hand-outs share one.
  entry.serial = next_serial_++;
  return entry.serial;
}

// Frees the slot whatever serial it holds.
void DisplaySlots::cancel(std::size_t slot) { slots_.at(slot).in_use = false; }

void DisplaySlots::rebuild(std::size_t count) {
  slots_.assign(count, Slot{});
  // Bumping the generation makes releases of frames from the replaced pool stale in apply.
  ++generation_;
}

std::uint32_t largest_output_zoom(std::uint32_t max_dimension, std::uint32_t width, std::uint32_t height) {
  // Example: a maximum of 16384 with 1920x1080 gives 15 by height and 8 by width, so 8. A zero
  // size counts as 1, and a result of 0 is raised to 1.
  const std::uint32_t by_height = max_dimension / std::max<std::uint32_t>(height, 1);
  const std::uint32_t by_width = max_dimension / std::max<std::uint32_t>(width, 1);
  return std::max<std::uint32_t>(1, std::min(by_height, by_width));
}

std::uint32_t output_zoom_for(std::uint32_t requested, std::uint32_t max_dimension, std::uint32_t width,
                              std::uint32_t height) {
  // A request of zero gives 1; other requests are capped, so 12 becomes 8 in the example above.
  if (requested == 0) return 1;
  return std::min(requested, largest_output_zoom(max_dimension, width, height));
}

Result<std::uint32_t> change_output_zoom(DisplaySlots& slots, std::uint32_t& zoom, std::uint32_t requested,
                                         std::uint32_t max_dimension, std::uint32_t width, std::uint32_t height,
                                         ZoomedPool& pool) {
  const std::uint32_t wanted = output_zoom_for(requested, max_dimension, width, height);
  // On any failure `zoom` keeps its old value and the slot table is not rebuilt.
  if (wanted == zoom) return zoom;
  if (auto idle = pool.wait_idle(); !idle) return fail(idle);
  if (auto replaced = pool.replace_pool(wanted, DisplaySlots::POOL_SIZE); !replaced) return fail(replaced);
  slots.rebuild(DisplaySlots::POOL_SIZE);
  zoom = wanted;
  return zoom;
}

}  // namespace ovrin::vk
