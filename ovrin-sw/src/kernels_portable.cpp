/*
 * Scalar row conversions between BGRA and Y, U and V bytes, using the fixed-point coefficients of
 * proto::bt709. Each kernel starts at a pixel index `from`, so a vector kernel can convert the
 * leading pixels and leave the tail here. Output clamps every channel to 0..255 and sets alpha to
 * 255. Luma and chroma instead keep the byte cast of the shifted sum. Dual420 output merges the
 * two pictures' chroma into stack buffers one piece at a time, then runs output_portable on each
 * piece with per-pixel chroma. The wrappers in the second anonymous namespace run each kernel from
 * pixel 0 and are gathered into portable_kernels.
 */
#include <algorithm>
#include <array>

#include "ovrin-proto/dual420_layout.hpp"
#include "row_kernels.hpp"

namespace ovrin::sw::detail {

namespace {

namespace k = ovrin::proto::bt709;

inline std::uint8_t clamp_byte(std::int32_t value) {
  return static_cast<std::uint8_t>(std::clamp<std::int32_t>(value, 0, 255));
}

}  // namespace

void luma_portable(const std::uint8_t* bgra, std::uint8_t* y, std::size_t from, std::size_t width) {
  for (std::size_t x = from; x < width; ++x) {
    const std::int32_t b = bgra[4 * x];
    const std::int32_t g = bgra[4 * x + 1];
    const std::int32_t r = bgra[4 * x + 2];
    // No clamp here: the static_cast keeps the low 8 bits of the shifted sum.
    y[x] = static_cast<std::uint8_t>((k::fy_r * r + k::fy_g * g + k::fy_b * b + k::fy_bias) >>
                                     k::fixed_shift);
  }
}

void chroma_portable(const std::uint8_t* bgra, int step, std::uint8_t* u, std::uint8_t* v,
                     std::size_t from, std::size_t count) {
  // `step` is in pixels. With 1, every pixel gives a sample; with 2, sample j is taken from pixel
  // 2j alone, not averaged with its neighbour.
  const std::size_t stride = 4 * static_cast<std::size_t>(step);
  for (std::size_t j = from; j < count; ++j) {
    const std::uint8_t* p = bgra + j * stride;
    const std::int32_t b = p[0];
    const std::int32_t g = p[1];
    const std::int32_t r = p[2];
    u[j] = static_cast<std::uint8_t>((k::fu_r * r + k::fu_g * g + k::fu_b * b + k::fc_bias) >>
                                     k::fixed_shift);
    v[j] = static_cast<std::uint8_t>((k::fv_r * r + k::fv_g * g + k::fv_b * b + k::fc_bias) >>
                                     k::fixed_shift);
  }
}

void output_portable(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                     bool upsample, std::uint8_t* bgra, std::size_t from, std::size_t width) {
  // With upsample, pixel x reads chroma sample x >> 1, so pixels 2j and 2j+1 share sample j; for
  // example, x = 5 reads sample 2.
  const unsigned shift = upsample ? 1 : 0;
  for (std::size_t x = from; x < width; ++x) {
    // Each channel is (c + chroma terms + f_round) >> fixed_shift on signed 32-bit values, an
    // arithmetic shift, then clamped; the AVX2 output kernel reproduces this result exactly.
    const std::int32_t c = k::fl_scale * (std::int32_t{y[x]} - 16);
    const std::int32_t cu = std::int32_t{u[x >> shift]} - 128;
    const std::int32_t cv = std::int32_t{v[x >> shift]} - 128;
    std::uint8_t* p = bgra + 4 * x;
    p[0] = clamp_byte((c + k::fb_u * cu + k::f_round) >> k::fixed_shift);
    p[1] = clamp_byte((c - k::fg_u * cu - k::fg_v * cv + k::f_round) >> k::fixed_shift);
    p[2] = clamp_byte((c + k::fr_v * cv + k::f_round) >> k::fixed_shift);
    p[3] = 255;
  }
}

void output_dual420_portable(const std::uint8_t* y, const Dual420Chroma& chroma, std::uint8_t* bgra,
                             std::size_t from, std::size_t width) {
  namespace layout = ovrin::proto::dual420;
  // Merged a piece at a time, on the stack.
  constexpr std::size_t kPiece = 256;
  std::array<std::uint8_t, kPiece> u{};
  std::array<std::uint8_t, kPiece> v{};
  // x advances by 256 from `from`, so n is 256 for every piece but the last. The two callers pass
  // 0 or a multiple of 16, so x stays even and x / 2 is the chroma sample of pixel x.
  for (std::size_t x = from; x < width; x += kPiece) {
    const std::size_t n = std::min(kPiece, width - x);
    layout::merge_chroma_row<1>(chroma.main_u + x / 2, chroma.aux_u + x / 2, n / 2, u.data());
    layout::merge_chroma_row<1>(chroma.main_v + x / 2, chroma.aux_v + x / 2, n / 2, v.data());
    // The merged rows hold one sample per pixel, so upsample is false and each piece is converted
    // from its own index 0.
    output_portable(y + x, u.data(), v.data(), false, bgra + 4 * x, 0, n);
  }
}

namespace {

void luma(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width) {
  luma_portable(bgra, y, 0, width);
}

void chroma(const std::uint8_t* bgra, std::size_t width, int step, std::uint8_t* u,
            std::uint8_t* v) {
  // With step 2 an odd width still gets a sample for its last pixel: width 5 gives 3 samples, from
  // pixels 0, 2 and 4.
  const std::size_t count = step == 1 ? width : (width + 1) / 2;
  chroma_portable(bgra, step, u, v, 0, count);
}

void luma_chroma(const std::uint8_t* bgra, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                 std::size_t width) {
  luma_portable(bgra, y, 0, width);
  chroma_portable(bgra, 1, u, v, 0, width);
}

void output(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, bool upsample,
            std::uint8_t* bgra, std::size_t width) {
  output_portable(y, u, v, upsample, bgra, 0, width);
}

void output_dual420(const std::uint8_t* y, const Dual420Chroma& chroma, std::uint8_t* bgra,
                    std::size_t width) {
  output_dual420_portable(y, chroma, bgra, 0, width);
}

}  // namespace

// Aggregate initialisation fills RowKernels' members in declaration order, so this list must
// follow that order.
const RowKernels portable_kernels{&luma, &chroma, &luma_chroma, &output, &output_dual420};

}  // namespace ovrin::sw::detail
