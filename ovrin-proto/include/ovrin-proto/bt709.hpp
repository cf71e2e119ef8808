#pragma once
// BT.709 limited-range YCbCr constants, shared by the float reference, the fixed-point CPU
// kernels and the GPU shaders. Luma spans 16..235, chroma 16..240 centred on 128.
//
// The reference works in single precision with these coefficients (the floats nearest to
// the decimals written). The fixed-point kernels use 13-bit coefficients: each reference
// coefficient times 8192, rounded; the static_asserts below keep the two sets in step.

#include <cstdint>

namespace ovrin::proto::bt709 {

// BGRA to YCbCr, reference (float).
inline constexpr float y_r = 0.1826f;
inline constexpr float y_g = 0.6142f;
inline constexpr float y_b = 0.062f;
inline constexpr float u_r = -0.1006f;
inline constexpr float u_g = -0.3386f;
inline constexpr float u_b = 0.4392f;
inline constexpr float v_r = 0.4392f;
inline constexpr float v_g = -0.3989f;
inline constexpr float v_b = -0.0403f;
inline constexpr float y_offset = 16.0f;
inline constexpr float chroma_offset = 128.0f;

// YCbCr to BGRA, reference (float).
inline constexpr float l_scale = 1.1644f;  // (Y - 16) x l_scale
inline constexpr float b_u = 2.1124f;
inline constexpr float g_u = 0.2132f;  // subtracted
inline constexpr float g_v = 0.5329f;  // subtracted
inline constexpr float r_v = 1.7927f;

// Fixed point: value x 2^13.
inline constexpr int fixed_shift = 13;

constexpr std::int32_t to_fixed(float coefficient) {
  const double scaled = static_cast<double>(coefficient) * (1 << fixed_shift);
  return static_cast<std::int32_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

inline constexpr std::int32_t fy_r = to_fixed(y_r);
inline constexpr std::int32_t fy_g = to_fixed(y_g);
inline constexpr std::int32_t fy_b = to_fixed(y_b);
inline constexpr std::int32_t fu_r = to_fixed(u_r);
inline constexpr std::int32_t fu_g = to_fixed(u_g);
inline constexpr std::int32_t fu_b = to_fixed(u_b);
inline constexpr std::int32_t fv_r = to_fixed(v_r);
inline constexpr std::int32_t fv_g = to_fixed(v_g);
inline constexpr std::int32_t fv_b = to_fixed(v_b);
// 16.5 x 8192 and 128.5 x 8192: the offset plus one half, so one shift rounds.
inline constexpr std::int32_t fy_bias = 135168;
inline constexpr std::int32_t fc_bias = 1052672;

inline constexpr std::int32_t fl_scale = to_fixed(l_scale);
inline constexpr std::int32_t fb_u = to_fixed(b_u);
inline constexpr std::int32_t fg_u = to_fixed(g_u);
inline constexpr std::int32_t fg_v = to_fixed(g_v);
inline constexpr std::int32_t fr_v = to_fixed(r_v);
inline constexpr std::int32_t f_round = 1 << (fixed_shift - 1);

static_assert(fy_r == 1496 && fy_g == 5032 && fy_b == 508);
static_assert(fu_r == -824 && fu_g == -2774 && fu_b == 3598);
static_assert(fv_r == 3598 && fv_g == -3268 && fv_b == -330);
static_assert(fy_bias == static_cast<std::int32_t>((y_offset + 0.5f) * (1 << fixed_shift)));
static_assert(fc_bias == static_cast<std::int32_t>((chroma_offset + 0.5f) * (1 << fixed_shift)));
static_assert(fl_scale == 9539 && fb_u == 17305 && fg_u == 1747 && fg_v == 4366 && fr_v == 14686);

}  // namespace ovrin::proto::bt709
