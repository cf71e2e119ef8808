#pragma once
// A reference for turning pictures upright, built from two primitives: a clockwise
// quarter turn and a left-right mirror. Transform t is the mirror (t >= 4) applied after
// t & 3 quarter turns.

#include <cstring>

#include "hypr-capture/read.hpp"

namespace hypr::capture::testing {

inline BgraFrame quarter_turn(const BgraFrame& src) {
  BgraFrame out{std::vector<std::uint8_t>(src.data.size()), src.height, src.width};
  for (std::size_t y = 0; y < out.height; ++y) {
    for (std::size_t x = 0; x < out.width; ++x) {
      std::memcpy(&out.data[(y * out.width + x) * 4], &src.data[((src.height - 1 - x) * src.width + y) * 4], 4);
    }
  }
  return out;
}

inline BgraFrame mirror(const BgraFrame& src) {
  BgraFrame out{std::vector<std::uint8_t>(src.data.size()), src.width, src.height};
  for (std::size_t y = 0; y < out.height; ++y) {
    for (std::size_t x = 0; x < out.width; ++x) {
      std::memcpy(&out.data[(y * out.width + x) * 4], &src.data[(y * src.width + (src.width - 1 - x)) * 4], 4);
    }
  }
  return out;
}

inline BgraFrame reference_upright(BgraFrame p, std::uint32_t t) {
  for (std::uint32_t i = 0; i < (t & 3u); ++i) p = quarter_turn(p);
  if (t & 4u) p = mirror(p);
  return p;
}

}  // namespace hypr::capture::testing
