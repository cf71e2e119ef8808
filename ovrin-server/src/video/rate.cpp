/*
 * Turns frame acknowledgements into link measurements and a target bitrate for the encoders.
 * DeliveryTracker keeps windows of round-trip and delivery-rate samples plus the frames still in
 * flight: on_frame_sent appends to them, and on_frame_ack retires frames cumulatively and derives
 * a rate sample. RateController reads the tracker in adapt_bitrate. During slow start it doubles
 * towards the measured rate; after that, once per tick, it cuts on queueing delay or a falling
 * rate and otherwise tracks or grows the target. handle_frame_ack runs the tracker update, the
 * controller step and the idle check in that order, and both classes reach each other's private
 * fields through friendship.
 */
#include "video/rate.hpp"

#include <algorithm>
#include <cmath>

#include <ovrin-log/log.hpp>

namespace ovrin::server {
namespace {

using ovrin::log::kv;
using namespace std::chrono_literals;

inline const ovrin::log::Target log_rate{"ovrin_server::rate"};

// Round-trip samples older than this drop out of min_rtt().
constexpr Duration kRttWindow = 10s;
// Ack timestamps kept for delivered_fps(), which halves the count to get frames per second.
constexpr Duration kAckWindow = 2s;
constexpr Duration kSlowStartLimit = 5s;
constexpr Duration kMinTickInterval = 250ms;
constexpr Duration kMinGrowthWait = 1500ms;
// In-flight floor in bytes, used until the measured bandwidth-delay product is larger.
constexpr std::uint64_t kInflightFloor = 98304;
constexpr std::uint32_t kMaxBitrate = 80'000'000;
constexpr std::uint32_t kStartBitrate = 3'000'000;
constexpr std::uint32_t kMinBitrateFloor = 100'000;

std::uint64_t ewma_bytes(double ewma) { return saturate_u64(ewma); }

}  // namespace

std::string_view rate_reason_name(RateReason reason) noexcept {
  switch (reason) {
    case RateReason::SlowStart: return "SlowStart";
    case RateReason::Grow: return "Grow";
    case RateReason::Track: return "Track";
    case RateReason::Rtt: return "Rtt";
    case RateReason::Rate: return "Rate";
  }
  return "?";
}

RateBounds rate_bounds(std::uint64_t pixels, std::uint32_t streams,
                       std::optional<std::uint32_t> user_bitrate) noexcept {
  RateBounds b;
  b.pixels = pixels;
  b.streams = streams;
  // Caps the bitrate at 0.1 bit per pixel at 60 fps for all streams: 1920x1080 with one stream
  // gives 2,073,600 x 60 x 0.1 = 12,441,600 bit/s, below the 80 Mbit/s limit.
  const double link_free = static_cast<double>(streams) * static_cast<double>(pixels) * 60.0 * 0.1;
  b.max_bitrate = std::min(saturate_u32(std::floor(link_free)), kMaxBitrate);
  const std::uint32_t user_cap =
      user_bitrate ? std::min(*user_bitrate, b.max_bitrate) : b.max_bitrate;
  // The floor is 0.025 bit per pixel but at least 100 kbit/s. For 1080p, 51,840 is raised to
  // 100,000.
  const std::uint32_t by_pixels =
      std::max(saturate_u32(std::floor(static_cast<double>(pixels) * 0.025)), kMinBitrateFloor);
  // A user cap below the floor wins: --bitrate 50,000 makes both min_bitrate and hi 50,000, so
  // min_bitrate never exceeds hi.
  b.min_bitrate = std::max(1u, std::min(by_pixels, std::max(user_cap, 1u)));
  b.hi = std::max({user_cap, b.min_bitrate, 1u});
  return b;
}

bool cpu_encoder_needs_rebuild(const EncoderRate& current, TimePoint created_at,
                               const EncoderRate& wanted, TimePoint now) noexcept {
  const double cur_b = current.bitrate;
  const double cur_f = current.frame_rate;
  const double b = wanted.bitrate;
  const double f = wanted.frame_rate;
  // A drop to 75 % or less rebuilds at once, whatever the age. Going from 4,000,000 to 2,900,000
  // qualifies because 3,000,000 >= 2,900,000.
  if (0.75 * cur_b >= b) return true;
  if (now - created_at < 2s) return false;
  // The max(…, 1.0) keeps a zero current rate from dividing by zero. From 4,000,000 to 3,700,000
  // is a 7.5 % move, so at the same frame rate there is no rebuild.
  return std::abs(b - cur_b) / std::max(cur_b, 1.0) >= 0.1 ||
         std::abs(f - cur_f) / std::max(cur_f, 1.0) >= 0.25;
}

double frame_byte_budget(std::uint32_t target_bitrate, std::uint32_t frame_rate,
                         std::uint32_t streams, bool dual) noexcept {
  const std::uint64_t per_frame =
      target_bitrate / (std::uint64_t{std::max(frame_rate, 1u)} * std::max(streams, 1u));
  return static_cast<double>(per_frame) * 0.2 * (dual ? 2.0 : 1.0) * 0.125;
}

// ---------------------------------------------------------------------------------------
// DeliveryTracker

void DeliveryTracker::on_rtt_sample(TimePoint now, double rtt_ms) {
  rtt_samples_.push_back({now, rtt_ms});
  while (!rtt_samples_.empty() && now - rtt_samples_.front().at > kRttWindow) {
    rtt_samples_.pop_front();
  }
  if (srtt_) {
    // rttvar is updated before srtt, so it measures the deviation from the previous smoothed
    // value. With srtt 40, rttvar 20 and a 60 ms sample, rttvar stays 20 and srtt becomes 42.5.
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::abs(rtt_ms - *srtt_);
    srtt_ = 0.875 * *srtt_ + 0.125 * rtt_ms;
  } else {
    // The first sample seeds srtt with itself and rttvar with half of it.
    rttvar_ = rtt_ms / 2.0;
    srtt_ = rtt_ms;
  }
  // The per-tick minimum is consumed and reset by adapt_bitrate when it reads the queueing delay.
  if (!min_rtt_since_tick_ || total_less(rtt_ms, *min_rtt_since_tick_)) {
    min_rtt_since_tick_ = rtt_ms;
  }
}

Duration DeliveryTracker::sample_window() const {
  const auto min = min_rtt();
  if (!min) return 1s;
  // The rate-sample window is ten minimum round trips, clamped to 1–15 s: 50 ms gives 1 s, 200 ms
  // gives 2 s. The negated test also turns NaN into 1 s.
  double seconds = 10.0 * *min / 1000.0;
  if (!(seconds >= 1.0)) seconds = 1.0;
  if (seconds > 15.0) seconds = 15.0;
  return seconds_f(seconds);
}

bool DeliveryTracker::on_frame_ack(TimePoint now, std::uint64_t frame_id) {
  const auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                               [&](const InFlightFrame& f) { return f.frame_id == frame_id; });
  if (it == in_flight_.end()) {
    log_rate.warn("ack for an unknown frame", kv("frame_id", frame_id));
    return false;
  }
  // Acks are cumulative: every frame queued before the acked one is retired with it, and its bytes
  // count as delivered.
  const auto skipped = static_cast<std::size_t>(it - in_flight_.begin());
  if (skipped > 0) {
    log_rate.debug("ack skipped earlier frames", kv("frame_id", frame_id), kv("skipped", skipped));
  }
  const InFlightFrame acked = *it;
  for (auto e = in_flight_.begin(); e != std::next(it); ++e) {
    // Subtraction stops at zero rather than wrapping.
    bytes_in_flight_ = bytes_in_flight_ > e->bytes ? bytes_in_flight_ - e->bytes : 0;
    delivered_ += e->bytes;
  }
  in_flight_.erase(in_flight_.begin(), std::next(it));

  last_ack_ = now;
  // The acked frame's own send-to-ack time is the round-trip sample.
  on_rtt_sample(now, to_ms(now - acked.sent_at));

  if (acked.last_ack_at_send) {
    // The longer of the time since the ack preceding the send and this frame's round trip keeps
    // bursts of acks from inflating the rate. Example: 250,000 bytes delivered since send over 0.1
    // s gives 20,000,000 bit/s.
    const Duration interval = std::max(now - *acked.last_ack_at_send, now - acked.sent_at);
    if (interval > Duration::zero()) {
      const double rate = static_cast<double>(delivered_ - acked.delivered_at_send) * 8.0 /
                          to_seconds(interval);
      const double best = max_delivery_rate().value_or(0.0);
      // An application-limited frame shows what we sent, not what the link can carry:
      // it only counts when it beats the best sample anyway.
      if (!acked.app_limited || total_less(best, rate)) {
        rate_samples_.push_back({now, rate, acked.app_limited});
        const Duration window = sample_window();
        while (!rate_samples_.empty() && now - rate_samples_.front().at > window) {
          rate_samples_.pop_front();
        }
        // Each kept sample resets the peak frame size to the smoothed size, so a single large
        // frame stops widening inflight_cap after the next kept sample.
        peak_frame_bytes_ = ewma_bytes(frame_bytes_ewma_);
      }
    }
  }

  // Pruned only here, which is why delivered_fps filters by age again.
  ack_times_.push_back(now);
  while (!ack_times_.empty() && now - ack_times_.front() > kAckWindow) ack_times_.pop_front();
  return true;
}

std::optional<double> DeliveryTracker::min_rtt() const {
  if (rtt_samples_.empty()) return std::nullopt;
  double best = rtt_samples_.front().rtt_ms;
  for (const auto& s : rtt_samples_) {
    if (total_less(s.rtt_ms, best)) best = s.rtt_ms;
  }
  return best;
}

std::optional<double> DeliveryTracker::max_delivery_rate() const {
  if (rate_samples_.empty()) return std::nullopt;
  double best = rate_samples_.front().bits_per_s;
  for (const auto& s : rate_samples_) {
    if (total_less(best, s.bits_per_s)) best = s.bits_per_s;
  }
  return best;
}

std::optional<double> DeliveryTracker::mean_recent_rate(TimePoint now) const {
  // Without a round trip the window is 500 ms, and it is never shorter than that. App-limited
  // samples are left out because they reflect the sender, not the link.
  const double base_s = min_rtt().value_or(500.0) / 1000.0;
  const Duration window = seconds_f(std::max(base_s, 0.5));
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& s : rate_samples_) {
    if (!s.app_limited && now - s.at <= window) {
      sum += s.bits_per_s;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

double DeliveryTracker::delivered_fps(TimePoint now) const {
  const auto recent = std::count_if(ack_times_.begin(), ack_times_.end(),
                                    [&](TimePoint t) { return now - t <= kAckWindow; });
  // Counts acks within 2 s and halves them, so 50 acks read as 25 fps.
  return static_cast<double>(recent) * 0.5;
}

std::uint64_t DeliveryTracker::inflight_cap(bool slow_start) const {
  const std::uint64_t frame = std::max(peak_frame_bytes_, ewma_bytes(frame_bytes_ewma_));
  const std::uint64_t floor =
      std::max(kInflightFloor, frame > UINT64_MAX / 2 ? UINT64_MAX : 2 * frame);
  const auto min = min_rtt();
  const auto rate = max_delivery_rate();
  if (!min || !rate) return floor;
  const double gain = slow_start ? 2.0 : 1.5;
  // Bandwidth-delay product in bytes times a gain. At 20 Mbit/s and 40 ms, 2,500,000 B/s x 0.04 =
  // 100,000, so 150,000 normally and 200,000 in slow start.
  const double bdp = *rate / 8.0 * *min / 1000.0 * gain;
  return std::max(saturate_u64(bdp), floor);
}

std::uint64_t DeliveryTracker::next_frame_bytes() const {
  return std::max<std::uint64_t>(ewma_bytes(frame_bytes_ewma_), 1);
}

bool DeliveryTracker::frame_fits(bool slow_start) const {
  return inflight_cap(slow_start) >= bytes_in_flight_ + next_frame_bytes();
}

// ---------------------------------------------------------------------------------------
// RateController

RateController::RateController(std::uint64_t pixels, std::uint32_t streams,
                               std::optional<std::uint32_t> user_bitrate)
    : user_bitrate_(user_bitrate), bounds_(rate_bounds(pixels, streams, user_bitrate)) {
  // With 1080p and no cap the floor is 100,000 and hi is 12,441,600, so the target starts at
  // 3,000,000.
  target_bitrate_ = bounds_.min_bitrate > kStartBitrate ? bounds_.min_bitrate
                                                        : std::min(bounds_.hi, kStartBitrate);
}

RateBounds RateController::bounds_for(std::uint64_t pixels, std::uint32_t streams) const {
  return rate_bounds(pixels, streams, user_bitrate_);
}

std::uint32_t RateController::target_within(const RateBounds& bounds) const {
  // Raising the upper limit to at least min_bitrate keeps std::clamp's precondition lo <= hi.
  return std::clamp(target_bitrate_, bounds.min_bitrate, std::max(bounds.hi, bounds.min_bitrate));
}

void RateController::commit_bounds(const RateBounds& bounds) {
  target_bitrate_ = target_within(bounds);
  bounds_ = bounds;
}

EncoderRate RateController::encoder_rate(std::uint32_t frame_rate) const {
  return encoder_rate_for(bounds_, frame_rate);
}

EncoderRate RateController::encoder_rate_for(const RateBounds& bounds,
                                             std::uint32_t frame_rate) const {
  const std::uint32_t target = target_within(bounds);
  const std::uint32_t streams = std::max(bounds.streams, 1u);
  EncoderRate r;
  // The target covers all streams, so each encoder gets an equal share.
  r.bitrate = std::max(target / streams, 1u);
  r.frame_rate = frame_rate;
  if (!started_) {
    // Before the first controller step every encoder gets a 250 ms VBV.
    r.vbv_ms = 250;
  } else {
    // Bits per frame for one stream. At 3,000,000 bit/s, 30 fps and 1080p that is 100,000, below 2
    // x 62,208, so the VBV is 100 ms.
    const std::uint64_t per_frame =
        target / (std::uint64_t{std::max(frame_rate, 1u)} * streams);
    // A starved stream gets a short buffer so quality recovers quickly after a cut.
    r.vbv_ms = static_cast<double>(per_frame) < 2.0 * bounds.quality_bits() ? 100 : 500;
  }
  return r;
}

void RateController::set_target_bitrate(TimePoint now, std::uint32_t bitrate, RateReason reason) {
  log_rate.info("adapting bitrate", kv("from", target_bitrate_), kv("to", bitrate),
                kv("reason", rate_reason_name(reason)));
  target_bitrate_ = bitrate;
  // Grow changes leave the growth timer alone so growth can continue tick after tick. Every other
  // reason restarts the wait before the next growth.
  if (reason != RateReason::Grow) last_change_not_growth_ = now;
}

void RateController::note_idle(TimePoint now) {
  // Only the first idle moment is recorded, and only during slow start.
  if (slow_start_ && !idle_since_) idle_since_ = now;
}

void RateController::end_idle(TimePoint now) {
  if (!idle_since_) return;
  // Shifting the start forward by the idle stretch keeps idle time out of the 5 s slow-start
  // budget.
  if (start_) *start_ += now - *idle_since_;
  idle_since_.reset();
}

bool RateController::cut_within(TimePoint now, Duration window) const {
  return last_decrease_ && now - *last_decrease_ <= window;
}

std::optional<RateReason> RateController::adapt_bitrate(TimePoint now, DeliveryTracker& tracker) {
  started_ = true;
  if (!start_) start_ = now;

  if (slow_start_) {
    if (now - *start_ > kSlowStartLimit) {
      slow_start_ = false;
    } else if (tracker.has_rate_sample() && tracker.delivered_ > checkpoint_) {
      // has_rate_sample() guarantees max_delivery_rate() has a value. A 4 Mbit/s sample with
      // target 3M and hi 12.4M gives a candidate of 8M.
      const std::uint32_t doubled = saturate_u32(std::floor(2.0 * *tracker.max_delivery_rate()));
      const std::uint32_t candidate = std::max(target_bitrate_, std::min(doubled, bounds_.hi));
      checkpoint_ = tracker.delivered_ + tracker.bytes_in_flight_;
      if (candidate > target_bitrate_) {
        set_target_bitrate(now, candidate, RateReason::SlowStart);
        return RateReason::SlowStart;
      }
      // Slow start also ends once the doubled rate reaches hi without raising the target.
      if (candidate >= bounds_.hi) slow_start_ = false;
    }
  }

  const double base_ms = tracker.min_rtt().value_or(0.0);
  const Duration base = seconds_f(base_ms / 1000.0);
  if (!last_tick_) last_tick_ = now;
  // Ticks are at most once per max(min RTT, 250 ms). The first call only records last_tick_ and
  // returns.
  if (now - *last_tick_ < std::max(base, Duration{kMinTickInterval})) return std::nullopt;

  // The flags are read before being cleared, so each covers exactly the interval since the
  // previous tick.
  const bool link_limited = blocked_ || slow_write_;
  last_tick_ = now;
  blocked_ = false;
  slow_write_ = false;
  const std::optional<double> tick_min = tracker.min_rtt_since_tick_;
  tracker.min_rtt_since_tick_.reset();
  if (!tracker.min_rtt() || !tick_min) return std::nullopt;

  // Queueing delay is the tick's smallest RTT above the windowed minimum.
  const double queueing = std::max(*tick_min - base_ms, 0.0);
  // Threshold is 4 x rttvar, clamped to 50 ms .. max(2 x base, 50). With base 40 and rttvar 10
  // that gives 50, so a 100 ms tick minimum (60 ms of queueing) counts as a built queue.
  const double threshold = std::clamp(4.0 * tracker.rttvar_, 50.0, std::max(2.0 * base_ms, 50.0));
  const std::optional<double> mean = tracker.mean_recent_rate(now);
  const std::optional<double> max_rate = tracker.max_delivery_rate();

  const bool queue_built = queueing > threshold;
  const bool rate_fell = !slow_start_ && mean && max_rate && *mean < 0.7 * *max_rate;
  if (link_limited && (queue_built || rate_fell)) {
    if (++congested_ticks_ < 2) return std::nullopt;
    congested_ticks_ = 0;
    slow_start_ = false;
    last_decrease_ = now;
    const double measured = mean ? *mean : max_rate ? *max_rate : static_cast<double>(target_bitrate_);
    const std::uint32_t gentle =
        std::max(saturate_u32(std::floor(0.95 * target_bitrate_)), bounds_.min_bitrate);
    // The cut goes to 85 % of the measured rate, but is at least 5 % below the target and never
    // under the floor. Target 10M with a mean of 6M gives 5.1M. A mean of 20M gives 9.5M.
    const std::uint32_t cut =
        std::max(bounds_.min_bitrate, std::min(saturate_u32(std::floor(0.85 * measured)), gentle));
    // Slow start has already ended and last_decrease_ is set even when the target sits at the
    // floor and nothing changes.
    if (cut >= target_bitrate_) return std::nullopt;
    const RateReason reason = queue_built ? RateReason::Rtt : RateReason::Rate;
    set_target_bitrate(now, cut, reason);
    return reason;
  }

  congested_ticks_ = 0;
  if (slow_start_) return std::nullopt;
  const TimePoint since_when = last_change_not_growth_.value_or(*start_);
  // Growth waits max(2 x base RTT, 1.5 s) after the last non-growth change, or after the start.
  const Duration wait = std::max(2 * base, Duration{kMinGrowthWait});
  if (now - since_when < wait) return std::nullopt;

  if (max_rate) {
    // Tracking jumps straight to 85 % of the best measured rate, limited by hi.
    const std::uint32_t tracked = saturate_u32(std::floor(0.85 * *max_rate));
    // A target already at the cap is not "changed" to the cap again.
    if (tracked > target_bitrate_ && bounds_.hi > target_bitrate_) {
      set_target_bitrate(now, std::min(bounds_.hi, tracked), RateReason::Track);
      return RateReason::Track;
    }
  }
  // With a base RTT of at least 250 ms, growth is 8 % per second of RTT (500 ms gives x1.04).
  // Otherwise it is 2 % per tick: 5,000,000 becomes 5,100,000.
  const double factor = base >= kMinTickInterval ? 1.0 + 0.08 * base_ms / 1000.0 : 1.02;
  const std::uint32_t grown =
      std::min(bounds_.hi, saturate_u32(std::floor(factor * target_bitrate_)));
  if (grown > target_bitrate_) {
    set_target_bitrate(now, grown, RateReason::Grow);
    return RateReason::Grow;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Events

void on_frame_sent(DeliveryTracker& tracker, RateController& controller, TimePoint now,
                   std::uint64_t frame_id, std::uint64_t bytes, bool app_limited) {
  if (!controller.start_) {
    controller.idle_since_.reset();
  } else if (controller.idle_since_) {
    *controller.start_ += now - *controller.idle_since_;
    controller.idle_since_.reset();
  }

  std::optional<TimePoint> last_ack;
  // A last ack older than the sample window is not recorded, so the frame's rate interval falls
  // back to its own round trip.
  if (tracker.last_ack_ && now - *tracker.last_ack_ <= tracker.sample_window()) {
    last_ack = tracker.last_ack_;
  }
  tracker.in_flight_.push_back({now, last_ack, frame_id, bytes, tracker.delivered_, app_limited});
  tracker.bytes_in_flight_ += bytes;
  tracker.peak_frame_bytes_ = std::max(tracker.peak_frame_bytes_, bytes);
  const double b = static_cast<double>(bytes);
  tracker.frame_bytes_ewma_ =
      tracker.frame_bytes_ewma_ == 0.0 ? b : 0.8 * tracker.frame_bytes_ewma_ + 0.2 * b;
}

void on_pong(DeliveryTracker& tracker, TimePoint now, std::uint64_t unix_now_ms,
             std::uint64_t pong_t_ms) {
  // Pongs only seed the round trip. Once any sample exists they are ignored, and a pong timestamp
  // ahead of the clock yields 0 ms.
  if (tracker.srtt()) return;
  const std::uint64_t rtt = unix_now_ms >= pong_t_ms ? unix_now_ms - pong_t_ms : 0;
  tracker.on_rtt_sample(now, static_cast<double>(rtt));
}

std::optional<RateReason> handle_frame_ack(DeliveryTracker& tracker, RateController& controller,
                                           TimePoint now, std::uint64_t frame_id,
                                           bool frame_waiting) {
  // The controller steps even when the ack matched no frame in flight.
  tracker.on_frame_ack(now, frame_id);
  const auto reason = controller.adapt_bitrate(now, tracker);
  // Idle is noted only after the step, with nothing in flight and no captured frame waiting.
  if (!frame_waiting && tracker.bytes_in_flight() == 0) controller.note_idle(now);
  return reason;
}

}  // namespace ovrin::server
