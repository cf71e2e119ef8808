/*
 * Builds packed I420Planes views over an I420Frame and checks that a view's planes hold enough
 * bytes for its size and strides.
 */
#include "ovrin-sw/i420_planes.hpp"

namespace ovrin::sw {
namespace {

// Bytes a plane of `rows` rows of `row_bytes` each needs at `stride`.
bool plane_covers(std::span<const std::uint8_t> plane, std::uint64_t stride, std::uint64_t row_bytes,
                  std::uint64_t rows) {
  if (rows == 0 || row_bytes == 0) return true;
  if (stride < row_bytes) return false;
  // The last row needs no padding: 3 rows of 4 at stride 8 need 2 x 8 + 4 = 20 bytes.
  return plane.size() >= (rows - 1) * stride + row_bytes;
}

}  // namespace

bool I420Planes::covers_size() const {
  return plane_covers(y, y_stride, width, height) &&
         plane_covers(u, chroma_stride, width / 2, height / 2) &&
         plane_covers(v, chroma_stride, width / 2, height / 2);
}

I420Planes planes_of(const ovrin::proto::I420Frame& frame) {
  const auto width = static_cast<std::uint32_t>(frame.width);
  return I420Planes{.y = frame.y, .u = frame.u, .v = frame.v, .y_stride = width, .chroma_stride = width / 2,
                    .width = width, .height = static_cast<std::uint32_t>(frame.height)};
}

}  // namespace ovrin::sw
