#pragma once
// Deadlines of the checks that run for a number of seconds.

#include <chrono>
#include <cstdint>

namespace ovrin::probe {

// Now plus `secs` seconds on the monotonic clock; a sum the clock cannot hold means no
// deadline (the largest time point).
[[nodiscard]] inline std::chrono::steady_clock::time_point deadline_after(std::uint64_t secs) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace ovrin::probe
