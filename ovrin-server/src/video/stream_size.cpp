/*
 * Size arithmetic linking a client's resize requests, headless output modes, the mirrored view,
 * the encoded stream and the pointer extent. Sides are mostly kept even and above a floor,
 * conversions go through saturate_u32, and final fits go to fit_to_encoder_max. HeadlessModeWait
 * is the one stateful piece: it counts observe() calls and keeps the scale of matching listings.
 */
#include "video/stream_size.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovrin::server {
namespace {

// A scaled side as streams want it: at least 2, else even.
std::uint32_t even_side(std::uint32_t side) noexcept { return side < 3 ? 2u : side & ~1u; }

// Rounds down to a multiple of step, never below one step: 1000 at step 6 gives 996, and 4 gives
// 6.
std::uint32_t align_side(std::uint32_t side, std::uint32_t step) noexcept {
  return std::max(side / step * step, step);
}

}  // namespace

std::optional<ViewRequest> clamp_resize_request(std::uint32_t width, std::uint32_t height,
                                                float scale, std::uint32_t client_max_width,
                                                std::uint32_t client_max_height) {
  // The maxima are applied before the 320 x 240 check, so a client whose maximum is smaller has
  // every request ignored.
  const std::uint32_t w = std::min(width, client_max_width);
  const std::uint32_t h = std::min(height, client_max_height);
  const float s = std::isfinite(scale) ? std::clamp(scale, kMinScale, kMaxScale) : 1.0F;
  if (w < kMinRequestWidth || h < kMinRequestHeight) return std::nullopt;
  return ViewRequest{Size{w & ~1u, h & ~1u}, s};
}

Size align_size_to_scale(std::uint32_t width, std::uint32_t height, float scale) noexcept {
  const double s = scale;
  // For example, scale 1.5 first hits at n = 2 with 3, which is doubled to step 6, so 1366 x 768
  // becomes 1362 x 768. Scale 1.25 first hits at n = 4 with 5, giving step 10.
  for (int n = 1; n <= 8; ++n) {
    const double x = n * s;
    const double whole = std::round(x);
    if (!(std::abs(x - whole) < 0.0001)) continue;
    // Callers never pass a scale this small or this large; a step of 0 would divide by
    // zero and one beyond 32 bits cannot be a side, so such a scale changes nothing.
    if (!(whole >= 1.0) || whole > std::numeric_limits<std::uint32_t>::max() / 2) {
      return Size{width, height};
    }
    auto step = static_cast<std::uint32_t>(whole);
    if (step % 2 == 1) step *= 2;
    return Size{align_side(width, step), align_side(height, step)};
  }
  return Size{width, height};
}

Size headless_mode_for(const ViewRequest& request) noexcept {
  const double w = request.size.width;
  const double h = request.size.height;
  double f = 1.0;
  // f starts at 1, so the mode never grows. For example, 5120 x 2880 gives 4096/5120 = 0.8 and
  // sqrt(8294400 / 14745600) = 0.75, so the mode is 3840 x 2160 before alignment.
  for (double term : {4096.0 / w, 4096.0 / h, std::sqrt(8294400.0 / (w * h))}) {
    if (!std::isnan(term)) f = std::min(f, term);
  }
  const std::uint32_t mw =
      std::clamp(saturate_u32(std::floor(w * f)), kMinRequestWidth, kMaxHeadlessSide) & ~1u;
  const std::uint32_t mh =
      std::clamp(saturate_u32(std::floor(h * f)), kMinRequestHeight, kMaxHeadlessSide) & ~1u;
  return align_size_to_scale(mw, mh, request.scale);
}

bool headless_mode_unchanged(Size mode, float scale, Size current, float current_scale) noexcept {
  return mode == current && std::abs(scale - current_scale) < kScaleChangeEpsilon;
}

bool HeadlessModeWait::observe(std::optional<Listed> listed) noexcept {
  ++attempts_;
  // A matching size records its scale even when it is outside tolerance, so a wait that runs out
  // of attempts still uses the last matching scale.
  if (listed && listed->size == wanted_) {
    found_ = true;
    scale_ = listed->scale;
    if (std::abs(listed->scale - requested_) < kScaleTolerance) return true;
  }
  // The tenth observation ends the wait whether or not a match was found.
  return attempts_ >= kAttempts;
}

Size mirrored_view_size(Size window, Size output, Size encoder_limit) noexcept {
  const double ow = std::max(output.width, 1u);
  const double oh = std::max(output.height, 1u);
  // The 1.0 term forbids enlarging. For example, a 2560 x 1440 output in a 1280 x 800 window gives
  // s = 0.5 and a view of 1280 x 720.
  const double s = std::min({window.width / ow, window.height / oh, 1.0});
  const Size view{even_side(saturate_u32(std::round(ow * s))),
                  even_side(saturate_u32(std::round(oh * s)))};
  return ovrin::va::fit_to_encoder_max(view.width, view.height, encoder_limit.width,
                                       encoder_limit.height);
}

std::optional<Size> fit_view_to_window(Size window, Size output, Size encoder_limit,
                                       Size current_view) noexcept {
  const Size view = mirrored_view_size(window, output, encoder_limit);
  if (view == current_view) return std::nullopt;
  return view;
}

Size scaled_stream_size(Size view, float level_scale, Size encoder_limit) noexcept {
  auto side = [&](std::uint32_t v) {
    // Odd products lose one to even_side: 1366 at scale 0.5 is 683, taken to 682.
    const float scaled = static_cast<float>(v) * level_scale;
    return even_side(saturate_u32(static_cast<double>(scaled)));
  };
  return ovrin::va::fit_to_encoder_max(side(view.width), side(view.height), encoder_limit.width,
                                       encoder_limit.height);
}

std::optional<Size> encoder_limit(Size encoder_max, Size client_max) noexcept {
  const Size limit{std::min(encoder_max.width, client_max.width),
                   std::min(encoder_max.height, client_max.height)};
  if (limit.width < 2 || limit.height < 2) return std::nullopt;
  return limit;
}

Size pointer_extent(Size output, float output_scale) noexcept {
  // std::max keeps its first argument when the other is NaN.
  const float s = std::max(kMinScale, output_scale);
  auto side = [&](std::uint32_t v) {
    const float logical = std::round(static_cast<float>(v) / s);
    return std::max(saturate_u32(static_cast<double>(logical)), 1u);
  };
  return Size{side(output.width), side(output.height)};
}

std::uint32_t stream_scale_milli(std::uint32_t encoded_width, float output_scale,
                                 std::uint32_t output_width) noexcept {
  // max(output_width, 1) avoids a zero divisor. For example, a 1280-wide encode of a 2560-wide
  // output at scale 2 gives 1000.
  const float milli = static_cast<float>(encoded_width) * output_scale /
                      static_cast<float>(std::max(output_width, 1u)) * 1000.0F;
  return saturate_u32(static_cast<double>(std::round(milli)));
}

Size upright_size(std::uint32_t width, std::uint32_t height, std::uint32_t transform) noexcept {
  const Size even{width & ~1u, height & ~1u};
  return (transform & 1u) != 0 ? Size{even.height, even.width} : even;
}

}  // namespace ovrin::server
