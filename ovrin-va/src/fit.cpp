/*
 * Shrinks a size to fit the encoder's limits and picks a default bitrate. A size that fits within
 * the limits rounded down to multiples of 16 is kept; otherwise both sides scale by one factor and
 * each is made even.
 */
#include "ovrin-va/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ovrin::va {
namespace {

std::uint32_t scaled_even_side(std::uint32_t side, double scale) {
  const double scaled = std::floor(static_cast<double>(side) * scale);
  constexpr double top = std::numeric_limits<std::uint32_t>::max();
  // `!(scaled > 0)` also catches NaN, which the clamp below would pass through.
  const std::uint32_t whole =
      !(scaled > 0.0) ? 0u : static_cast<std::uint32_t>(std::min(scaled, top));
  const std::uint32_t even = whole & ~1u;
  // After the mask a side below 3 can only be 0 or 2, and both become 2, so no side is ever zero.
  return even < 3 ? 2u : even;
}

}  // namespace

Size fit_to_encoder_max(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                        std::uint32_t max_height) noexcept {
  const std::uint32_t mw = max_width & ~15u;
  const std::uint32_t mh = max_height & ~15u;
  if (width <= mw && height <= mh) return Size{width, height};

  const double scale = std::min(static_cast<double>(mw) / std::max(width, 1u),
                                static_cast<double>(mh) / std::max(height, 1u));
  return Size{scaled_even_side(width, scale), scaled_even_side(height, scale)};
}

std::uint32_t default_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps) noexcept {
  // Gives a tenth of a bit per pixel per frame; 1920x1080 at 60 fps gives 12441600, capped at
  // 80000000.
  const std::uint64_t bits = std::uint64_t{width} * height * fps / 10;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bits, 80'000'000));
}

}  // namespace ovrin::va
