#pragma once
// Rate control: link measurements from frame acknowledgements, the in-flight cap and the
// target bitrate of the encoders.
//
// Everything here is plain state owned by the session and touched only on the session's
// thread; nothing blocks, sleeps or reads a clock: every call takes `now`, a reading of
// the monotonic clock made by the caller.
//
// How the session drives it:
//   set-up          RateController{pixels, streams, --bitrate}; the first
//                   encoder gets controller.encoder_rate(30) (bitrate per stream, 30 fps,
//                   250 ms VBV).
//   Pong            on_pong(tracker, unix_now_ms, pong.t)        (seeds the round trip)
//   frame queued    on_frame_sent(tracker, controller, t0, frame_id, bytes, app_limited)
//                   right after the VideoFrame was pushed (t0 = the encode's start).
//   FrameAck        handle_frame_ack(tracker, controller, now, frame_id, frame_waiting);
//                   a reason back means the target changed: log "rate changed", then
//                   apply controller.encoder_rate(frame_rate) to the encoder; then the
//                   quality ladder's step (ladder.hpp).
//   link full       controller.mark_blocked() when a captured frame is held back.
//   slow write      controller.mark_slow_write() when one write took longer than a frame.
//   encode step     controller.end_idle(now) before on_frame_sent (see there).
//   new stream      compute bounds with rate_bounds(), create the encoder with
//                   controller.encoder_rate_for(bounds, fps), and only once the encoder
//                   is accepted call controller.commit_bounds(bounds) (stream_plan.hpp).

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "numeric.hpp"

namespace ovrin::server {

// Why the target changed; logged by name.
enum class RateReason : std::uint8_t { SlowStart, Grow, Track, Rtt, Rate };

[[nodiscard]] std::string_view rate_reason_name(RateReason reason) noexcept;

// The limits of the target bitrate for one stream shape.
struct RateBounds {
  std::uint64_t pixels = 0;      // width x height of the encoded stream
  std::uint32_t streams = 1;     // 2 for Dual420 (main + aux), else 1
  std::uint32_t max_bitrate = 0; // link-independent cap
  std::uint32_t min_bitrate = 1; // floor
  std::uint32_t hi = 1;          // upper bound of the target: the user cap, at least the floor

  // Bits per frame below which a stream counts as starved (picks the VBV size).
  [[nodiscard]] double quality_bits() const noexcept {
    return 0.03 * static_cast<double>(pixels);
  }
  friend bool operator==(const RateBounds&, const RateBounds&) = default;
};

// Bounds of a stream of `pixels` pixels in `streams` encoders under an optional user
// cap (--bitrate). Pure.
[[nodiscard]] RateBounds rate_bounds(std::uint64_t pixels, std::uint32_t streams,
                                     std::optional<std::uint32_t> user_bitrate) noexcept;

// What one encoder is told: bits per second for each stream, frames per second and the
// VBV buffer in milliseconds.
struct EncoderRate {
  std::uint32_t bitrate = 1;
  std::uint32_t frame_rate = 30;
  std::uint32_t vbv_ms = 250;
  friend bool operator==(const EncoderRate&, const EncoderRate&) = default;
};

// The CPU encoders are rebuilt for a new rate only when the rate fell hard (b at most
// 0.75 x the current bitrate), or when they are at least 2 s old and the bitrate moved by
// at least 10 % or the frame rate by at least 25 %. `current` is what they were built
// with, `created_at` when.
[[nodiscard]] bool cpu_encoder_needs_rebuild(const EncoderRate& current, TimePoint created_at,
                                             const EncoderRate& wanted, TimePoint now) noexcept;

// The most refinement passes one still picture gets.
inline constexpr std::uint32_t kMaxRefinements = 8;

// Bytes below which a refinement pass of a still picture ends the series:
// floor(target / (max(fps, 1) x streams)) x 0.2 x (2 for Dual420) / 8.
[[nodiscard]] double frame_byte_budget(std::uint32_t target_bitrate, std::uint32_t frame_rate,
                                       std::uint32_t streams, bool dual) noexcept;

class RateController;

// Round-trip and delivery-rate measurements of one session, fed by queued frames and
// their acknowledgements.
class DeliveryTracker {
 public:
  struct RttSample {
    TimePoint at;
    double rtt_ms;
  };
  struct RateSample {
    TimePoint at;
    double bits_per_s;
    bool app_limited;
  };
  struct InFlightFrame {
    TimePoint sent_at;
    std::optional<TimePoint> last_ack_at_send;
    std::uint64_t frame_id;
    std::uint64_t bytes;
    std::uint64_t delivered_at_send;
    bool app_limited;
  };

  // One round-trip sample in milliseconds (an acknowledged frame, or the Pong seed).
  void on_rtt_sample(TimePoint now, double rtt_ms);

  // An acknowledgement of `frame_id`. Returns false (and logs "ack for an unknown frame")
  // when the frame is not in flight; nothing changes then. Frames queued before it and
  // not acknowledged count as delivered too. Use handle_frame_ack() from the session.
  bool on_frame_ack(TimePoint now, std::uint64_t frame_id);

  // Smallest round trip of the last 10 s (ms).
  [[nodiscard]] std::optional<double> min_rtt() const;
  // Best delivery rate of the sample window (bits per second).
  [[nodiscard]] std::optional<double> max_delivery_rate() const;
  // Mean of the recent samples taken while the link, not the encoder, was the limit.
  [[nodiscard]] std::optional<double> mean_recent_rate(TimePoint now) const;
  // Acknowledged frames per second over the last 2 s.
  [[nodiscard]] double delivered_fps(TimePoint now) const;
  // Bytes the session may have in flight: the best delivery rate times the smallest
  // round trip times a gain (2 in slow start, else 1.5), never below
  // max(98304, 2 x the larger of the peak and the smoothed frame size). The floor alone
  // until there is a round-trip and a rate sample. Pass the controller's slow_start().
  [[nodiscard]] std::uint64_t inflight_cap(bool slow_start) const;
  // The size the next frame is expected to have: the smoothed frame size, at least 1.
  [[nodiscard]] std::uint64_t next_frame_bytes() const;

  [[nodiscard]] std::optional<double> srtt() const { return srtt_; }
  [[nodiscard]] double rttvar() const { return rttvar_; }
  [[nodiscard]] std::uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  [[nodiscard]] std::uint64_t delivered() const { return delivered_; }
  [[nodiscard]] double frame_bytes_ewma() const { return frame_bytes_ewma_; }
  [[nodiscard]] std::uint64_t peak_frame_bytes() const { return peak_frame_bytes_; }
  [[nodiscard]] bool has_rate_sample() const { return !rate_samples_.empty(); }
  [[nodiscard]] const std::deque<InFlightFrame>& in_flight() const { return in_flight_; }
  [[nodiscard]] const std::deque<RateSample>& rate_samples() const { return rate_samples_; }

  // Whether another frame of the smoothed size fits under the cap:
  // bytes_in_flight() + next_frame_bytes() <= inflight_cap(slow_start). The writer's
  // admission test and the encode step's hold-back check (which applies it only while
  // bytes are in flight).
  [[nodiscard]] bool frame_fits(bool slow_start) const;

 private:
  friend void on_frame_sent(DeliveryTracker&, RateController&, TimePoint, std::uint64_t,
                            std::uint64_t, bool);
  friend class RateController;

  [[nodiscard]] Duration sample_window() const;

  std::optional<double> srtt_;
  double rttvar_ = 0.0;
  std::optional<double> min_rtt_since_tick_;
  std::deque<RttSample> rtt_samples_;
  std::deque<InFlightFrame> in_flight_;
  std::deque<RateSample> rate_samples_;
  std::deque<TimePoint> ack_times_;
  std::optional<TimePoint> last_ack_;
  std::uint64_t delivered_ = 0;
  std::uint64_t bytes_in_flight_ = 0;
  std::uint64_t peak_frame_bytes_ = 0;
  double frame_bytes_ewma_ = 0.0;
};

// The target bitrate of all streams together, adapted at most once per round trip.
class RateController {
 public:
  // Created with the session's first encoder. The starting target is the floor when the
  // floor exceeds 3 Mbit/s, else min(max(user cap, floor), 3 Mbit/s).
  // (the user cap is --bitrate limited to the bounds' max_bitrate).
  RateController(std::uint64_t pixels, std::uint32_t streams,
                 std::optional<std::uint32_t> user_bitrate);

  // The controller step, after every on_frame_ack. Returns the reason when the target
  // changed (the caller then hands the new rate to the encoder).
  std::optional<RateReason> adapt_bitrate(TimePoint now, DeliveryTracker& tracker);

  // Logs "adapting bitrate" and stores the target.
  void set_target_bitrate(TimePoint now, std::uint32_t bitrate, RateReason reason);

  // Bounds for another stream shape under this session's --bitrate; changes nothing.
  [[nodiscard]] RateBounds bounds_for(std::uint64_t pixels, std::uint32_t streams) const;
  // The target clamped into other bounds; changes nothing.
  [[nodiscard]] std::uint32_t target_within(const RateBounds& bounds) const;
  // Makes `bounds` the controller's and clamps the target into them. Call this only once
  // the encoder for the new stream shape exists: while a refused encoder leaves the old
  // one running, the old bounds must stay in force.
  void commit_bounds(const RateBounds& bounds);

  // The encoder settings for the current target at `frame_rate`.
  [[nodiscard]] EncoderRate encoder_rate(std::uint32_t frame_rate) const;
  // The encoder settings the controller would give after commit_bounds(bounds).
  [[nodiscard]] EncoderRate encoder_rate_for(const RateBounds& bounds,
                                             std::uint32_t frame_rate) const;

  // Flags the session raises between ticks; each tick reads and clears them.
  void mark_blocked() { blocked_ = true; }
  void mark_slow_write() { slow_write_ = true; }

  // Idle accounting during slow start: time without anything to send does not count
  // towards the 5 s of slow start.
  //   note_idle: after an ack that left nothing in flight and no captured frame waiting
  //   (handle_frame_ack does this).
  //   end_idle: in the encode step, right after queueing a frame and before
  //   on_frame_sent.
  void note_idle(TimePoint now);
  void end_idle(TimePoint now);

  // Whether a congestion cut happened within `window` before now (the ladder's urgency).
  [[nodiscard]] bool cut_within(TimePoint now, Duration window) const;

  [[nodiscard]] std::uint32_t target_bitrate() const { return target_bitrate_; }
  [[nodiscard]] const RateBounds& bounds() const { return bounds_; }
  [[nodiscard]] std::optional<std::uint32_t> user_bitrate() const { return user_bitrate_; }
  [[nodiscard]] bool slow_start() const { return slow_start_; }
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] bool blocked() const { return blocked_; }
  [[nodiscard]] bool slow_write() const { return slow_write_; }
  [[nodiscard]] std::optional<TimePoint> start() const { return start_; }
  [[nodiscard]] std::optional<TimePoint> idle_since() const { return idle_since_; }
  [[nodiscard]] std::optional<TimePoint> last_decrease() const { return last_decrease_; }
  [[nodiscard]] std::uint32_t congested_ticks() const { return congested_ticks_; }

 private:
  friend void on_frame_sent(DeliveryTracker&, RateController&, TimePoint, std::uint64_t,
                            std::uint64_t, bool);

  std::optional<std::uint32_t> user_bitrate_;
  RateBounds bounds_;
  std::uint32_t target_bitrate_ = 1;
  bool slow_start_ = true;
  bool blocked_ = false;
  bool slow_write_ = false;
  bool started_ = false;
  std::optional<TimePoint> start_;
  std::optional<TimePoint> idle_since_;
  std::uint64_t checkpoint_ = 0;
  std::optional<TimePoint> last_tick_;
  std::optional<TimePoint> last_decrease_;
  std::optional<TimePoint> last_change_not_growth_;
  std::uint32_t congested_ticks_ = 0;
};

// A VideoFrame of `bytes` (main + aux) was queued at `now`. `app_limited`: the cap had
// room for more, so the delivery rate this frame shows says little about the link.
void on_frame_sent(DeliveryTracker& tracker, RateController& controller, TimePoint now,
                   std::uint64_t frame_id, std::uint64_t bytes, bool app_limited);

// A Pong: seeds the round trip (unix_now_ms - t, at least 0) while no acknowledgement has
// given one yet; ignored afterwards.
void on_pong(DeliveryTracker& tracker, TimePoint now, std::uint64_t unix_now_ms,
             std::uint64_t pong_t_ms);

// A FrameAck: the tracker's update, the controller step and the idle check.
// `frame_waiting`: a captured frame waits to be encoded. Returns the reason of a target
// change; the caller logs "rate changed", applies encoder_rate() and then runs the ladder.
std::optional<RateReason> handle_frame_ack(DeliveryTracker& tracker, RateController& controller,
                                           TimePoint now, std::uint64_t frame_id,
                                           bool frame_waiting);

}  // namespace ovrin::server
