#pragma once
// Floating-point reference conversions between BGRA and planar 4:4:4, BT.709 limited range.
// They are the yardstick for the fixed-point kernels and the GPU shaders: single precision,
// one rounding after every operation, in a fixed order, no fused multiply-add.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ovrin-proto/frames.hpp"

namespace ovrin::proto {

// One pixel, exactly as the conversions below compute it.
struct Yuv {
  std::uint8_t y, u, v;
};
struct Bgr {
  std::uint8_t b, g, r;
};
[[nodiscard]] Yuv bgr_to_yuv_reference(std::uint8_t b, std::uint8_t g, std::uint8_t r);
[[nodiscard]] Bgr yuv_to_bgr_reference(std::uint8_t y, std::uint8_t u, std::uint8_t v);

// `bgra` holds `height` rows of `width` pixels, row k starting at byte k x `stride`;
// alpha is ignored. A width of 0 or a buffer too short for its rows stops the program;
// a height of 0 gives an empty frame.
[[nodiscard]] Yuv444Frame bgra_to_yuv444_reference(std::span<const std::uint8_t> bgra,
                                                   std::size_t stride, std::size_t width,
                                                   std::size_t height);

// Tightly packed BGRA of the frame's size, alpha 255.
[[nodiscard]] std::vector<std::uint8_t> yuv444_to_bgra_reference(const Yuv444Frame& frame);

}  // namespace ovrin::proto
