#pragma once
// Synthetic pictures for the codec tests: gradients with small high-contrast glyph-like
// marks, the kind of content a desktop shows.

#include <cstdint>
#include <vector>

#include "ovrin-sw/i420_planes.hpp"

namespace ovrin::sw::testing {

struct OwnedI420 {
  std::vector<std::uint8_t> y, u, v;
  std::uint32_t width = 0, height = 0;

  [[nodiscard]] I420Planes planes() const {
    return I420Planes{.y = y, .u = u, .v = v, .y_stride = width, .chroma_stride = width / 2,
                      .width = width, .height = height};
  }
};

// `shift` moves the marks by that many pixels, to give the encoder motion.
inline OwnedI420 desktop_i420(std::uint32_t width, std::uint32_t height, std::uint32_t shift = 0) {
  OwnedI420 p{std::vector<std::uint8_t>(std::size_t{width} * height),
              std::vector<std::uint8_t>(std::size_t{width / 2} * (height / 2)),
              std::vector<std::uint8_t>(std::size_t{width / 2} * (height / 2)), width, height};
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::uint32_t c = 0; c < width; ++c) {
      const std::uint32_t x = c + shift;
      const bool mark = (r / 2 + x / 3) % 7 == 0 && (r / 12) % 2 == 0;
      p.y[std::size_t{r} * width + c] =
          mark ? 30 : static_cast<std::uint8_t>(40 + (x * 160 / (width + 1) + r * 30 / (height + 1)));
    }
  }
  for (std::uint32_t r = 0; r < height / 2; ++r) {
    for (std::uint32_t c = 0; c < width / 2; ++c) {
      p.u[std::size_t{r} * (width / 2) + c] = static_cast<std::uint8_t>(64 + c * 128 / (width / 2 + 1));
      p.v[std::size_t{r} * (width / 2) + c] = static_cast<std::uint8_t>(192 - r * 128 / (height / 2 + 1));
    }
  }
  return p;
}

}  // namespace ovrin::sw::testing
