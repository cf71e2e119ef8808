#include "hypr-ipc/monitor_mode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hypr::ipc {
namespace {

std::uint32_t align_side(std::uint32_t side, std::uint32_t step) noexcept {
  return std::max(side / step * step, step);
}

}  // namespace

ModeSize align_size_to_scale(std::uint32_t width, std::uint32_t height, float scale) noexcept {
  const double s = scale;
  for (int n = 1; n <= 8; ++n) {
    const double x = n * s;
    const double whole = std::round(x);
    if (!(std::abs(x - whole) < 0.0001)) continue;
    // Callers never pass a scale this small or this large; a step of 0 would divide by
    // zero and one beyond 32 bits cannot be a side, so such a scale changes nothing.
    if (!(whole >= 1.0) || whole > std::numeric_limits<std::uint32_t>::max() / 2) {
      return ModeSize{width, height};
    }
    auto step = static_cast<std::uint32_t>(whole);
    if (step % 2 == 1) step *= 2;
    return ModeSize{align_side(width, step), align_side(height, step)};
  }
  return ModeSize{width, height};
}

}  // namespace hypr::ipc
