/*
 * Computes overflow-checked picture areas and sizes the planes of the three frame formats from
 * them.
 */
#include "ovrin-proto/frames.hpp"

#include <cstdint>

#include "ovrin-proto/precondition.hpp"

namespace ovrin::proto {

std::size_t checked_area(std::size_t width, std::size_t height) {
  std::size_t area = 0;
  // The builtin reports whether width * height wrapped; the extra cap keeps every area within
  // signed 64-bit range.
  const bool overflow = __builtin_mul_overflow(width, height, &area);
  require(!overflow && area <= static_cast<std::size_t>(INT64_MAX),
          "allocation failure: picture size too large");
  return area;
}

Yuv444Frame::Yuv444Frame(std::size_t w, std::size_t h)
    : y(checked_area(w, h)), u(y.size()), v(y.size()), width(w), height(h) {}

Nv12Frame::Nv12Frame(std::size_t w, std::size_t h)
    : y(checked_area(w, h)), uv(y.size() / 2), width(w), height(h) {}

I420Frame::I420Frame(std::size_t w, std::size_t h)
    : y(checked_area(w, h)), u(y.size() / 4), v(y.size() / 4), width(w), height(h) {}

}  // namespace ovrin::proto
