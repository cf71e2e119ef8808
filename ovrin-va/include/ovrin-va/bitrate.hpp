#pragma once
// The bitrate an H.264 stream starts from when nobody asked for one.

#include <cstdint>

namespace ovrin::va {

// width x height x fps / 10 bits per second, at most 80000000; computed in 64 bits.
[[nodiscard]] constexpr std::uint32_t default_bitrate(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t fps) noexcept {
  constexpr std::uint32_t ceiling = 80'000'000;
  const std::uint64_t area = static_cast<std::uint64_t>(width) * height;
  if (fps != 0 && area > UINT64_MAX / fps) return ceiling;
  const std::uint64_t rate = area * fps / 10;
  return rate < ceiling ? static_cast<std::uint32_t>(rate) : ceiling;
}

}  // namespace ovrin::va
