/*
 * Frame-rate arithmetic and stream-change planning, reading the passed state and controller
 * without changing them. The encode-time average feeds sustainable_frame_rate, which
 * planned_frame_rate caps by the ladder level. adapted_frame_rate and plan_stream both build on
 * that capped rate.
 */
#include "video/stream_plan.hpp"

#include <algorithm>
#include <cmath>

#include "video/ladder.hpp"

namespace ovrin::server {

Duration frame_interval(std::uint32_t frame_rate) noexcept {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(1.0 / std::max(frame_rate, 1u)));
}

// An average of exactly 0 means no measurement yet, so the first sample becomes the average. Later
// samples weigh 0.2; for example, 10000 then 20000 gives 12000.
double update_encode_average(double average_us, double encode_us) noexcept {
  return average_us == 0.0 ? encode_us : 0.8 * average_us + 0.2 * encode_us;
}

std::uint32_t sustainable_frame_rate(double average_us) noexcept {
  // Written as !(x > 0) so that NaN also counts as unmeasured.
  if (!(average_us > 0.0)) return kMaxFrameRate;
  // For example, 20000 us gives 1e6 / 22000 = 45.45, truncated to 45, while 5000 us clamps to 60.
  const double fps = std::clamp(1'000'000.0 / (average_us * 1.1), 5.0, 60.0);
  return static_cast<std::uint32_t>(fps);
}

namespace {

std::uint32_t planned_frame_rate(double average_us, std::uint32_t level) noexcept {
  return std::clamp(std::min(sustainable_frame_rate(average_us), level_fps_cap(level)), 1u,
                    kMaxFrameRate);
}

const LadderLevel& ladder_level(std::uint32_t level) noexcept {
  // Levels past the end of the ladder use its last rung.
  return QUALITY_LADDER[std::min<std::size_t>(level, QUALITY_LADDER.size() - 1)];
}

}  // namespace

std::optional<std::uint32_t> adapted_frame_rate(std::uint32_t current, double average_us,
                                                std::uint32_t level) noexcept {
  const std::uint32_t candidate = planned_frame_rate(average_us, level);
  // The change is measured relative to the current rate, with 0 counted as 1. At 30, a candidate
  // of 25 changes by 0.167 and is taken, while 26 changes by 0.133 and 30 is kept.
  const double change = std::abs(static_cast<double>(candidate) - current) /
                        std::max(static_cast<double>(current), 1.0);
  if (change > 0.15) return candidate;
  return std::nullopt;
}

StreamPlan plan_stream(const StreamState& state, std::uint32_t level,
                       const RateController& controller) {
  const LadderLevel& rung = ladder_level(level);
  StreamPlan plan;
  plan.level = level;
  plan.frame_rate = planned_frame_rate(state.encode_average_us, level);
  // Otherwise the set-up chroma is planned, even when the stream currently runs another one.
  plan.chroma = !rung.full_chroma && state.single_ok ? Chroma::Single420 : state.chroma_chosen;
  plan.stream = scaled_stream_size(state.view, rung.scale, state.encoder_limit);
  // Only a changed size or chroma recomputes bounds for the planned pixel and stream counts;
  // otherwise the current bounds stay.
  plan.new_encoder = plan.stream != state.stream || plan.chroma != state.chroma;
  if (plan.new_encoder) {
    plan.bounds = controller.bounds_for(
        std::uint64_t{plan.stream.width} * plan.stream.height, stream_count(plan.chroma));
  } else {
    plan.bounds = controller.bounds();
  }
  plan.encoder_rate = controller.encoder_rate_for(plan.bounds, plan.frame_rate);
  return plan;
}

std::optional<CpuSwitchPlan> plan_cpu_switch(Size view, Size client_max, std::uint32_t level,
                                             Chroma chroma, std::uint32_t frame_rate,
                                             const RateController& controller) {
  const auto limit = encoder_limit(kCpuEncoderMax, client_max);
  if (!limit) return std::nullopt;
  CpuSwitchPlan plan;
  plan.encoder_limit = *limit;
  plan.view = ovrin::va::fit_to_encoder_max(view.width, view.height, limit->width, limit->height);
  plan.stream = scaled_stream_size(plan.view, ladder_level(level).scale, *limit);
  plan.bounds = controller.bounds_for(std::uint64_t{plan.stream.width} * plan.stream.height,
                                      stream_count(chroma));
  plan.encoder_rate = controller.encoder_rate_for(plan.bounds, frame_rate);
  return plan;
}

StreamAnnouncement announce_stream(Size stream, Size view, Chroma chroma, std::uint32_t level,
                                   Size output, float output_scale) noexcept {
  return StreamAnnouncement{chroma, stream, view,
                            stream_scale_milli(stream.width, output_scale, output.width),
                            level_fps_cap(level)};
}

}  // namespace ovrin::server
