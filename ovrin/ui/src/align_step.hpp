#pragma once
// Sizes that divide evenly at a fractional scale: the smallest n in 1..8 with n x scale
// within 0.0001 of a whole number e (doubled when odd); each side rounded down to a
// multiple of e, at least e. Without such an n the size is unchanged.

#include <cmath>
#include <cstdint>

namespace ovrin::ui {

struct AlignedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

[[nodiscard]] inline AlignedSize align_size_to_scale(std::uint32_t width, std::uint32_t height, float scale) {
  for (int n = 1; n <= 8; ++n) {
    const double multiple = static_cast<double>(n) * scale;
    const double whole = std::round(multiple);
    if (!(std::fabs(multiple - whole) < 0.0001) || !(whole >= 1.0) || whole > 1e9) continue;
    auto step = static_cast<std::uint32_t>(whole);
    if (step % 2 != 0) step *= 2;
    const auto side = [step](std::uint32_t v) { return v < step ? step : v - v % step; };
    return {side(width), side(height)};
  }
  return {width, height};
}

}  // namespace ovrin::ui
