// Built with -ffp-contract=off: a fused multiply-add would skip a rounding and change
// results that the fixed-point kernels and the shaders are measured against.
#include "ovrin-proto/colour_reference.hpp"

#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ovrin-proto/bt709.hpp"
#include "ovrin-proto/dual420.hpp"
#include "ovrin-proto/precondition.hpp"

namespace ovrin::proto {

namespace {

// Nearest integer, halves away from zero, clamped to a byte.
std::uint8_t to_byte(float value) {
  // std::round takes halves away from zero, so 127.5 becomes 128. Values at or below 0 and at or
  // above 255 are clamped before the cast, which would not be defined for out-of-range floats.
  const float rounded = std::round(value);
  if (rounded <= 0.0f) return 0;
  if (rounded >= 255.0f) return 255;
  return static_cast<std::uint8_t>(rounded);
}

}  // namespace

Yuv bgr_to_yuv_reference(std::uint8_t b8, std::uint8_t g8, std::uint8_t r8) {
  using namespace bt709;
  const float r = r8;
  const float g = g8;
  const float b = b8;
  // The parentheses fix the order of the float additions, adding the offset right after the red
  // term. Another order could change the last bit of the sum and so a rounded byte.
  const float y = ((y_r * r + y_offset) + y_g * g) + y_b * b;
  const float u = ((u_r * r + chroma_offset) + u_g * g) + u_b * b;
  const float v = ((v_r * r + chroma_offset) + v_g * g) + v_b * b;
  return {to_byte(y), to_byte(u), to_byte(v)};
}

Bgr yuv_to_bgr_reference(std::uint8_t y8, std::uint8_t u8, std::uint8_t v8) {
  using namespace bt709;
  // Luma is shifted by its offset and scaled first; each colour channel then adds its chroma terms
  // to it.
  const float l = (static_cast<float>(y8) - y_offset) * l_scale;
  const float u = static_cast<float>(u8) - chroma_offset;
  const float v = static_cast<float>(v8) - chroma_offset;
  const float b = u * b_u + l;
  const float g = (l - u * g_u) - v * g_v;
  const float r = v * r_v + l;
  return {to_byte(b), to_byte(g), to_byte(r)};
}

Yuv444Frame bgra_to_yuv444_reference(std::span<const std::uint8_t> bgra, std::size_t stride,
                                     std::size_t width, std::size_t height) {
  require(width != 0, "width must be non-zero");
  Yuv444Frame out(width, height);
  // A zero height returns the empty frame before the stride and size checks, since the size check
  // uses height - 1, which would wrap for zero.
  if (height == 0) return out;
  require(stride >= width * 4, "stride shorter than a row");
  // The last row needs only width * 4 bytes, not a full stride, e.g. height 2, stride 4096 and
  // width 1000 need 8096 bytes.
  require(bgra.size() >= (height - 1) * stride + width * 4, "source buffer too short");
  // Rows are split across threads; each row writes only its own range of the output planes, so no
  // locking is needed.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, height), [&](const auto& rows) {
    for (std::size_t row = rows.begin(); row != rows.end(); ++row) {
      const std::uint8_t* src = bgra.data() + row * stride;
      const std::size_t base = row * width;
      for (std::size_t x = 0; x < width; ++x) {
        const Yuv p = bgr_to_yuv_reference(src[4 * x], src[4 * x + 1], src[4 * x + 2]);
        out.y[base + x] = p.y;
        out.u[base + x] = p.u;
        out.v[base + x] = p.v;
      }
    }
  });
  return out;
}

std::vector<std::uint8_t> yuv444_to_bgra_reference(const Yuv444Frame& frame) {
  require(frame.width != 0, "width must be non-zero");
  require_planes(frame);
  const std::size_t width = frame.width;
  std::vector<std::uint8_t> out(checked_area(width, frame.height) * 4);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, frame.height), [&](const auto& rows) {
    for (std::size_t row = rows.begin(); row != rows.end(); ++row) {
      const std::size_t base = row * width;
      std::uint8_t* dst = out.data() + base * 4;
      for (std::size_t x = 0; x < width; ++x) {
        const Bgr p = yuv_to_bgr_reference(frame.y[base + x], frame.u[base + x], frame.v[base + x]);
        dst[4 * x] = p.b;
        dst[4 * x + 1] = p.g;
        dst[4 * x + 2] = p.r;
        // Alpha is written as fully opaque, because the YUV frame carries no alpha.
        dst[4 * x + 3] = 255;
      }
    }
  });
  return out;
}

}  // namespace ovrin::proto
