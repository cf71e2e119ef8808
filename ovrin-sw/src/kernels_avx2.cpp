// AVX2 row kernels. Only the functions marked with the avx2 target use AVX2, so nothing
// shared with the rest of the program is compiled for it; the dispatcher calls these only
// when the processor reports AVX2. Results equal the portable kernels byte for byte: the
// same 32-bit sums are formed with pmaddwd on 16-bit pairs, and packing with signed then
// unsigned saturation is exactly a clamp to 0..255.
#include <immintrin.h>

#include <cstring>

#include "row_kernels.hpp"

#define OVRIN_AVX2 __attribute__((target("avx2")))

namespace ovrin::sw::detail {

namespace {

namespace k = ovrin::proto::bt709;

// 16-bit coefficient pattern for pmaddwd on unpacked B, G, R, A bytes.
OVRIN_AVX2 inline __m256i bgra_coefficients(std::int32_t cb, std::int32_t cg, std::int32_t cr) {
  const auto b = static_cast<short>(cb);
  const auto g = static_cast<short>(cg);
  const auto r = static_cast<short>(cr);
  return _mm256_setr_epi16(b, g, r, 0, b, g, r, 0, b, g, r, 0, b, g, r, 0);
}

// Eight BGRA pixels widened to 16-bit lanes.
struct Widened {
  __m256i lo;  // pixels 0, 1 | 4, 5
  __m256i hi;  // pixels 2, 3 | 6, 7
};

OVRIN_AVX2 inline Widened widen(__m256i px) {
  const __m256i zero = _mm256_setzero_si256();
  return {_mm256_unpacklo_epi8(px, zero), _mm256_unpackhi_epi8(px, zero)};
}

// (coefficients . pixel + bias) >> 13 for eight pixels, as 32-bit lanes in pixel order.
OVRIN_AVX2 inline __m256i weigh(const Widened& w, __m256i coefficients, __m256i bias) {
  const __m256i lo = _mm256_madd_epi16(w.lo, coefficients);
  const __m256i hi = _mm256_madd_epi16(w.hi, coefficients);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), bias), k::fixed_shift);
}

// Two vectors of eight 32-bit values (in range) to sixteen bytes in order.
OVRIN_AVX2 inline void store16(std::uint8_t* dst, __m256i first, __m256i second) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), 0xD8);
  const __m128i bytes =
      _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
}

OVRIN_AVX2 inline __m256i load8(const std::uint8_t* bgra) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra));
}

// Pixels 0, 2, 4, ... 14 of sixteen pixels held in two vectors.
OVRIN_AVX2 inline __m256i even_pixels(__m256i first, __m256i second) {
  const __m256 picked = _mm256_shuffle_ps(_mm256_castsi256_ps(first), _mm256_castsi256_ps(second),
                                          _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_permute4x64_epi64(_mm256_castps_si256(picked), 0xD8);
}

OVRIN_AVX2 void luma(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width) {
  const __m256i coefficients = bgra_coefficients(k::fy_b, k::fy_g, k::fy_r);
  const __m256i bias = _mm256_set1_epi32(k::fy_bias);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i first = weigh(widen(load8(bgra + 4 * x)), coefficients, bias);
    const __m256i second = weigh(widen(load8(bgra + 4 * x + 32)), coefficients, bias);
    store16(y + x, first, second);
  }
  luma_portable(bgra, y, x, width);
}

OVRIN_AVX2 inline void chroma16(__m256i first, __m256i second, std::uint8_t* u, std::uint8_t* v) {
  const __m256i cu = bgra_coefficients(k::fu_b, k::fu_g, k::fu_r);
  const __m256i cv = bgra_coefficients(k::fv_b, k::fv_g, k::fv_r);
  const __m256i bias = _mm256_set1_epi32(k::fc_bias);
  const Widened a = widen(first);
  const Widened b = widen(second);
  store16(u, weigh(a, cu, bias), weigh(b, cu, bias));
  store16(v, weigh(a, cv, bias), weigh(b, cv, bias));
}

OVRIN_AVX2 void chroma(const std::uint8_t* bgra, std::size_t width, int step, std::uint8_t* u,
                       std::uint8_t* v) {
  std::size_t j = 0;
  if (step == 1) {
    for (; j + 16 <= width; j += 16) {
      chroma16(load8(bgra + 4 * j), load8(bgra + 4 * j + 32), u + j, v + j);
    }
    chroma_portable(bgra, 1, u, v, j, width);
    return;
  }
  // Sixteen samples from the even pixels of the next 32.
  for (; 2 * j + 32 <= width; j += 16) {
    const std::uint8_t* p = bgra + 8 * j;
    chroma16(even_pixels(load8(p), load8(p + 32)), even_pixels(load8(p + 64), load8(p + 96)),
             u + j, v + j);
  }
  chroma_portable(bgra, 2, u, v, j, (width + 1) / 2);
}

OVRIN_AVX2 inline __m128i widen_chroma(const std::uint8_t* c, std::size_t x, bool upsample) {
  __m128i bytes;
  if (upsample) {
    std::uint32_t four;
    std::memcpy(&four, c + x / 2, sizeof four);
    const __m128i raw = _mm_cvtsi32_si128(static_cast<int>(four));
    bytes = _mm_unpacklo_epi8(raw, raw);
  } else {
    bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + x));
  }
  return _mm_sub_epi16(_mm_cvtepu8_epi16(bytes), _mm_set1_epi16(128));
}

// Eight 16-bit pairs (a[i], b[i]) in pixel order: pixels 0..3 in the low lane, 4..7 high.
OVRIN_AVX2 inline __m256i pairs(__m128i a, __m128i b) {
  return _mm256_set_m128i(_mm_unpackhi_epi16(a, b), _mm_unpacklo_epi16(a, b));
}

OVRIN_AVX2 void output(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                       bool upsample, std::uint8_t* bgra, std::size_t width) {
  const auto s = [](std::int32_t value) { return static_cast<short>(value); };
  const short l = s(k::fl_scale);
  const __m256i c_b = _mm256_setr_epi16(l, s(k::fb_u), l, s(k::fb_u), l, s(k::fb_u), l,
                                        s(k::fb_u), l, s(k::fb_u), l, s(k::fb_u), l, s(k::fb_u),
                                        l, s(k::fb_u));
  const __m256i c_r = _mm256_setr_epi16(l, s(k::fr_v), l, s(k::fr_v), l, s(k::fr_v), l,
                                        s(k::fr_v), l, s(k::fr_v), l, s(k::fr_v), l, s(k::fr_v),
                                        l, s(k::fr_v));
  const __m256i c_gu = _mm256_setr_epi16(l, s(-k::fg_u), l, s(-k::fg_u), l, s(-k::fg_u), l,
                                         s(-k::fg_u), l, s(-k::fg_u), l, s(-k::fg_u), l,
                                         s(-k::fg_u), l, s(-k::fg_u));
  // (V', 1) pairs weighed by (-g_v, round) add the V term and the rounding in one step.
  const short gv = s(-k::fg_v);
  const short rnd = s(k::f_round);
  const __m256i c_gv = _mm256_setr_epi16(gv, rnd, gv, rnd, gv, rnd, gv, rnd, gv, rnd, gv, rnd,
                                         gv, rnd, gv, rnd);
  const __m256i round = _mm256_set1_epi32(k::f_round);
  const __m256i alpha = _mm256_set1_epi32(255);
  const __m128i ones = _mm_set1_epi16(1);
  // Per lane: B0..3 G0..3 R0..3 A0..3 to B0 G0 R0 A0 B1 ...
  const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11,
                                               15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7,
                                               11, 15);
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i luma8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x));
    const __m128i yy = _mm_sub_epi16(_mm_cvtepu8_epi16(luma8), _mm_set1_epi16(16));
    const __m128i uu = widen_chroma(u, x, upsample);
    const __m128i vv = widen_chroma(v, x, upsample);
    const __m256i yu = pairs(yy, uu);
    const __m256i b = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(yu, c_b), round), k::fixed_shift);
    const __m256i g = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(yu, c_gu), _mm256_madd_epi16(pairs(vv, ones), c_gv)),
        k::fixed_shift);
    const __m256i r = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(pairs(yy, vv), c_r), round), k::fixed_shift);
    const __m256i planar =
        _mm256_packus_epi16(_mm256_packs_epi32(b, g), _mm256_packs_epi32(r, alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bgra + 4 * x),
                        _mm256_shuffle_epi8(planar, interleave));
  }
  output_portable(y, u, v, upsample, bgra, x, width);
}

}  // namespace

const RowKernels avx2_kernels{&luma, &chroma, &output};

}  // namespace ovrin::sw::detail
