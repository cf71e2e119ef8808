/*
 * Picks a quality-ladder level from the measured delivery rate and runs the ladder's propose,
 * commit and refuse cycle. choose_ladder_level tries the levels from best to worst against a
 * bits-per-pixel threshold. update calls it with factors 1.0, 0.9 and 1.25, so a step up or down
 * needs a margin and steps do not bounce on small rate changes. commit and refuse clear or record
 * the refusal that propose checks.
 */
#include "video/ladder.hpp"

#include <algorithm>

#include "video/rate.hpp"

namespace ovrin::server {

std::uint32_t level_fps_cap(std::uint32_t level) noexcept {
  // A level past the end reads the last level's cap.
  const auto index = std::min<std::size_t>(level, QUALITY_LADDER.size() - 1);
  return std::min(QUALITY_LADDER[index].fps_cap, kMaxFrameRate);
}

std::uint32_t choose_ladder_level(std::uint64_t pixels, bool dual, bool single_ok,
                                  std::uint32_t fps_max, double rate, double factor) noexcept {
  // Example: 1920x1080 single stream, fps_max 60, rate 3e6: r = 2.55e6; 2.55e6 / (60 x 2073600) =
  // 0.0205 < 0.03, but at 30 fps 0.041 >= 0.03, so level 1.
  const double r = 0.85 * rate;
  const double t = 0.03 * factor;
  const double p = static_cast<double>(std::max<std::uint64_t>(pixels, 1));
  const double f = std::max(fps_max, 1u);
  const double m = dual ? 2.0 : 1.0;
  // Without Single420 a Dual420 session keeps both streams at the lower levels too.
  const double m4 = dual && !single_ok ? 2.0 : 1.0;
  // Level 5 halves each side, so it costs a quarter of the pixels.
  const double quarter = std::max(static_cast<double>(pixels) * 0.5 * 0.5, 1.0);

  if (r / (m * f * p) >= t) return 0;
  if (r / (m * std::min(f, 30.0) * p) >= t) return 1;
  if (r / (m * std::min(f, 15.0) * p) >= t) return 2;
  // Level 3 is Single420, so only one stream is counted.
  if (dual && single_ok && r / (std::min(f, 15.0) * p) >= t) return 3;
  if (r / (m4 * std::min(f, 10.0) * p) >= t) return 4;
  if (r / (m4 * std::min(f, 10.0) * quarter) >= t) return 5;
  return 6;
}

LadderInputs ladder_inputs(const DeliveryTracker& tracker, const RateController& controller,
                           TimePoint now, std::uint64_t view_pixels, bool dual, bool single_ok) {
  LadderInputs in;
  in.pixels = view_pixels;
  in.dual = dual;
  in.single_ok = single_ok;
  in.fps_max = kMaxFrameRate;
  in.fast = controller.slow_start();
  in.urgent = controller.cut_within(now, QualityLadder::kDownDelay);
  in.rate = tracker.max_delivery_rate();
  in.mean_known = tracker.mean_recent_rate(now).has_value();
  return in;
}

std::optional<LadderStep> QualityLadder::propose(TimePoint now, std::uint32_t level,
                                                 bool steady_up, bool doubles_hold) const {
  // A level refused within the current hold is not proposed again.
  if (refused_level_ == level && refused_at_ && now - *refused_at_ < hold_) return std::nullopt;
  return LadderStep{level_, level, now, steady_up, doubles_hold};
}

std::optional<LadderStep> QualityLadder::update(TimePoint now, const LadderInputs& in) {
  if (!in.rate) return std::nullopt;
  auto choose = [&](double factor) {
    return choose_ladder_level(in.pixels, in.dual, in.single_ok, in.fps_max, *in.rate, factor);
  };
  // Lower factors ask fewer bits, so w90 is never above w.
  const std::uint32_t w = choose(1.0);
  const std::uint32_t w90 = choose(0.9);

  if (in.fast) {
    // Slow start follows the measurement at once: up whenever it allows, down only
    // right after a congestion cut.
    if (w < level_ || (in.urgent && in.mean_known && w90 > level_)) {
      return propose(now, w, false, false);
    }
    return std::nullopt;
  }

  if (w < level_) {
    down_since_.reset();
    // A step up must also pass at 1.25 times the demand and wait out the hold since the last
    // change.
    const std::uint32_t w125 = choose(1.25);
    if (w125 < level_ && (!last_change_ || now - *last_change_ >= hold_)) {
      return propose(now, w125, true, false);
    }
    return std::nullopt;
  }

  if (!in.mean_known || w90 <= level_) {
    down_since_.reset();
    return std::nullopt;
  }
  if (!down_since_) down_since_ = now;
  // A step down waits until w90 has stayed above the level for 2 s, unless a congestion cut is
  // recent.
  if (!in.urgent && now - *down_since_ < kDownDelay) return std::nullopt;
  // Stepping down within twice the hold of a steady step up doubles the hold on commit.
  const bool flapping = last_up_ && now - *last_up_ <= 2 * hold_;
  return propose(now, w, false, flapping);
}

void QualityLadder::commit(const LadderStep& step) {
  level_ = std::min<std::uint32_t>(step.level, QUALITY_LADDER.size() - 1);
  last_change_ = step.at;
  down_since_.reset();
  if (step.steady_up) last_up_ = step.at;
  // The hold doubles up to 300 s: 4, 8, 16 s and so on.
  if (step.doubles_hold) hold_ = std::min(2 * hold_, kMaxHold);
  refused_level_.reset();
  refused_at_.reset();
}

void QualityLadder::refuse(const LadderStep& step, TimePoint now) {
  refused_level_ = step.level;
  refused_at_ = now;
}

}  // namespace ovrin::server
