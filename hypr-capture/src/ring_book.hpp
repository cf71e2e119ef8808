#pragma once
// The capture ring's bookkeeping, apart from Wayland: which slots are leased, which
// generation is current, whether a frame is wanted or in flight, and how failed frames
// are retried. The capture thread drives it; tests drive it directly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace hypr::capture {

using Clock = std::chrono::steady_clock;

// Failed frames: the first retry goes at once (a refusal is usually followed by new
// constraints), later ones wait twice as long each time up to `max_delay`; the
// `give_up_after`-th failure in a row ends capture.
struct RetryPolicy {
  std::chrono::milliseconds first_delay{5};
  std::chrono::milliseconds max_delay{1000};
  unsigned give_up_after = 10;

  // The wait before retrying after `failures` consecutive failures (1 = the first).
  [[nodiscard]] std::chrono::milliseconds delay_after(unsigned failures) const;
};

class RingBook {
 public:
  explicit RingBook(RetryPolicy policy = {}) : policy_(policy) {}

  // A new ring of `slots` free slots in a new generation. A frame in flight belonged to the
  // old ring and is forgotten (the caller destroys it).
  void rebuild(std::size_t slots);
  // No ring at all (the output has no size yet); the generation stays.
  void clear();

  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::size_t size() const { return busy_.size(); }
  [[nodiscard]] bool busy(std::size_t slot) const { return busy_.at(slot); }

  // The owner asked for a frame; requests that wait merge into one.
  void want() { wanted_ = true; }
  [[nodiscard]] bool wanted() const { return wanted_; }

  // A lease ended. Only a release of the current generation and a slot inside the ring
  // frees anything; returns whether it did.
  bool release(std::size_t slot, std::uint64_t generation);

  // Starts a capture when one is wanted and possible (nothing in flight, not stopped, a
  // ring, a free slot, no retry pending before `now`); returns the slot to capture into.
  [[nodiscard]] std::optional<std::size_t> begin_capture(Clock::time_point now);

  [[nodiscard]] std::optional<std::size_t> in_flight() const { return in_flight_; }
  // The frame in flight was given up; its slot stays free. `rewant` asks for it again.
  void drop_in_flight(bool rewant);

  // The frame in flight is ready: its slot becomes busy (leased). Returns the slot.
  std::size_t complete();
  [[nodiscard]] std::uint64_t sequence() const { return sequence_; }

  enum class FailOutcome {
    Stopped,  // the compositor ended the session: no more captures
    Retry,    // wanted again; begin_capture goes at once or after retry_at()
    GiveUp,   // too many failures in a row
  };
  FailOutcome fail(bool session_stopped, Clock::time_point now);
  [[nodiscard]] unsigned consecutive_failures() const { return failures_; }
  // When a deferred retry is due (none when nothing waits for time).
  [[nodiscard]] std::optional<Clock::time_point> retry_at() const { return retry_at_; }
  // A new constraint set may make the compositor accept our buffers: retry now.
  void clear_retry_delay() { retry_at_.reset(); }

  void stop() { stopped_ = true; }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  RetryPolicy policy_;
  std::vector<bool> busy_;
  std::uint64_t generation_ = 0;
  std::uint64_t sequence_ = 0;
  std::optional<std::size_t> in_flight_;
  std::optional<Clock::time_point> retry_at_;
  unsigned failures_ = 0;
  bool wanted_ = false;
  bool stopped_ = false;
};

}  // namespace hypr::capture
