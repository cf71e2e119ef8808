#pragma once
// Small numeric helpers shared by the rate, ladder and size arithmetic.

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ovrin::server {

using Clock = std::chrono::steady_clock;
// Every time in the rate, ladder and size code is a reading of the monotonic clock handed
// in by the caller, so tests drive time by hand.
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Float to integer conversions saturate: below 0 (and NaN) gives 0, above the maximum
// gives the maximum. Fractions are truncated.
template <class Int>
[[nodiscard]] constexpr Int saturate(double value) noexcept {
  if (!(value > 0.0)) return 0;
  constexpr double top = static_cast<double>(std::numeric_limits<Int>::max());
  if (value >= top) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

[[nodiscard]] inline std::uint32_t saturate_u32(double v) noexcept {
  return saturate<std::uint32_t>(v);
}
[[nodiscard]] inline std::uint64_t saturate_u64(double v) noexcept {
  return saturate<std::uint64_t>(v);
}

// IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), so minima and
// maxima over samples are well defined whatever the samples hold.
[[nodiscard]] inline bool total_less(double a, double b) noexcept {
  auto key = [](double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

[[nodiscard]] inline Duration seconds_f(double seconds) noexcept {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}
[[nodiscard]] inline double to_seconds(Duration d) noexcept {
  return std::chrono::duration<double>(d).count();
}
[[nodiscard]] inline double to_ms(Duration d) noexcept {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace ovrin::server
