/*
 * Gives millisecond input timestamps counted from the first call in the process.
 */
#include "hypr-wl/timestamp.hpp"

#include <chrono>

namespace hypr::wl {

std::uint32_t input_timestamp_ms() {
  // Initialised exactly once, by whichever thread asks first.
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  const auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed) / 1'000'000'000U);
  const auto millis = static_cast<std::uint32_t>((static_cast<std::uint64_t>(elapsed) % 1'000'000'000U) / 1'000'000U);
  // The uint32 arithmetic wraps modulo 2^32, about 49.7 days after the first call.
  return seconds * 1000U + millis;
}

}  // namespace hypr::wl
