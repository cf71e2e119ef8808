#pragma once
// A borrowed 4:2:0 picture with planar chroma and independent row strides, the form
// OpenH264 reads and writes.

#include <cstdint>
#include <span>

#include "ovrin-proto/frames.hpp"

namespace ovrin::sw {

struct I420Planes {
  std::span<const std::uint8_t> y;
  std::span<const std::uint8_t> u;
  std::span<const std::uint8_t> v;
  std::uint32_t y_stride = 0;       // bytes from one luma row to the next
  std::uint32_t chroma_stride = 0;  // the same for U and V
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // True when every plane holds all the rows its size and stride imply
  // (chroma: height / 2 rows of width / 2 samples).
  [[nodiscard]] bool covers_size() const;
};

// The planes of a tightly packed frame.
[[nodiscard]] I420Planes planes_of(const ovrin::proto::I420Frame& frame);

}  // namespace ovrin::sw
