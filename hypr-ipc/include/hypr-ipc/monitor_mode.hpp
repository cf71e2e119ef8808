#pragma once
// Commands that change the compositor's outputs, and the size arithmetic their modes need.

#include <cstdint>

namespace hypr::ipc {

// A mode's size in pixels.
struct ModeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ModeSize&, const ModeSize&) = default;
};

// Sizes an output so that it divides evenly at a fractional scale: finds the smallest n in
// 1..8 with n x scale within 0.0001 of a whole number e (doubled when odd) and rounds each
// side down to a multiple of e, at least e. A scale without such an n leaves the size
// unchanged, and so does a scale whose step would be 0 or does not fit 32 bits (callers
// pass 0.5..4).
[[nodiscard]] ModeSize align_size_to_scale(std::uint32_t width, std::uint32_t height,
                                           float scale) noexcept;

}  // namespace hypr::ipc
