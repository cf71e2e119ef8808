/*
 * Carries out the ring's bookkeeping. begin_capture takes the lowest-numbered free slot. complete
 * marks it leased and resets the failure count, and release frees it again for the matching
 * generation. fail either stops, schedules a retry with a growing delay, or gives up.
 */
#include "ring_book.hpp"

#include <algorithm>

namespace hypr::capture {

std::chrono::milliseconds RetryPolicy::delay_after(unsigned failures) const {
  // With the defaults, failures 1 to 5 wait 0, 5, 10, 20 and 40 ms; doubling stops once max_delay
  // is reached.
  if (failures <= 1) return std::chrono::milliseconds{0};
  auto delay = first_delay;
  for (unsigned i = 2; i < failures && delay < max_delay; ++i) delay *= 2;
  return std::min(delay, max_delay);
}

void RingBook::rebuild(std::size_t slots) {
  // Raising the generation makes releases of leases from the old ring do nothing.
  ++generation_;
  busy_.assign(slots, false);
  in_flight_.reset();
}

void RingBook::clear() {
  busy_.clear();
  in_flight_.reset();
}

bool RingBook::release(std::size_t slot, std::uint64_t generation) {
  if (generation != generation_ || slot >= busy_.size()) return false;
  busy_[slot] = false;
  return true;
}

std::optional<std::size_t> RingBook::begin_capture(Clock::time_point now) {
  if (!wanted_ || in_flight_ || stopped_ || busy_.empty()) return std::nullopt;
  if (retry_at_ && now < *retry_at_) return std::nullopt;
  auto it = std::find(busy_.begin(), busy_.end(), false);
  if (it == busy_.end()) return std::nullopt;
  retry_at_.reset();
  in_flight_ = static_cast<std::size_t>(it - busy_.begin());
  wanted_ = false;
  return in_flight_;
}

void RingBook::drop_in_flight(bool rewant) {
  in_flight_.reset();
  if (rewant) wanted_ = true;
}

std::size_t RingBook::complete() {
  // Requires a frame in flight.
  const std::size_t slot = *in_flight_;
  in_flight_.reset();
  if (slot < busy_.size()) busy_[slot] = true;
  ++sequence_;
  failures_ = 0;
  retry_at_.reset();
  return slot;
}

RingBook::FailOutcome RingBook::fail(bool session_stopped, Clock::time_point now) {
  in_flight_.reset();
  if (session_stopped) {
    stopped_ = true;
    return FailOutcome::Stopped;
  }
  ++failures_;
  if (failures_ >= policy_.give_up_after) return FailOutcome::GiveUp;
  wanted_ = true;
  const auto delay = policy_.delay_after(failures_);
  if (delay.count() > 0) {
    retry_at_ = now + delay;
  } else {
    retry_at_.reset();
  }
  return FailOutcome::Retry;
}

}  // namespace hypr::capture
