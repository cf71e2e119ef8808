// AVX2 row kernels. Only the functions marked with the avx2 target use AVX2, so nothing
// shared with the rest of the program is compiled for it; the dispatcher calls these only
// when the processor reports AVX2.
//
// Results equal the portable kernels byte for byte: every sum is the same 32-bit integer
// (pmaddwd on 16-bit operands, no rounding before the final arithmetic shift), and packing
// with signed then unsigned saturation is exactly a clamp to 0..255.
#include <immintrin.h>

#include "row_kernels.hpp"

#define OVRIN_AVX2 __attribute__((target("avx2")))

namespace ovrin::sw::detail {

namespace {

namespace k = ovrin::proto::bt709;

// Two 16-bit coefficients repeated: pmaddwd weighs the low and the high half of each
// 32-bit lane with `low` and `high` and adds the two products.
OVRIN_AVX2 inline __m256i pair_coefficients(std::int32_t low, std::int32_t high) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(high) << 16) |
                                            (static_cast<std::uint32_t>(low) & 0xffffu)));
}

OVRIN_AVX2 inline __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight BGRA pixels as 16-bit operands in place: `br` holds (B, R) and `ga` (G, A) in each
// 32-bit lane, so one pmaddwd each gives per-pixel sums without moving data across lanes.
struct Split {
  __m256i br;
  __m256i ga;
};

OVRIN_AVX2 inline Split split(__m256i px) {
  return {_mm256_and_si256(px, _mm256_set1_epi32(0x00ff00ff)), _mm256_srli_epi16(px, 8)};
}

// (c_b B + c_g G + c_r R + bias) >> 13 for eight pixels, 32-bit lanes in pixel order.
struct Weights {
  __m256i br;
  __m256i g;
  __m256i bias;
};

OVRIN_AVX2 inline Weights weights(std::int32_t cb, std::int32_t cg, std::int32_t cr,
                                  std::int32_t bias) {
  return {pair_coefficients(cb, cr), pair_coefficients(cg, 0), _mm256_set1_epi32(bias)};
}

OVRIN_AVX2 inline __m256i weigh(const Split& s, const Weights& w) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(s.br, w.br), _mm256_madd_epi16(s.ga, w.g));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, w.bias), k::fixed_shift);
}

// Two vectors of eight 32-bit values (each within 0..255) to sixteen bytes in order.
OVRIN_AVX2 inline void store16(std::uint8_t* dst, __m256i first, __m256i second) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), 0xD8);
  const __m128i bytes =
      _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
}

// Pixels 0, 2, 4, ... 14 of sixteen pixels held in two vectors.
OVRIN_AVX2 inline __m256i even_pixels(__m256i first, __m256i second) {
  const __m256 picked = _mm256_shuffle_ps(_mm256_castsi256_ps(first), _mm256_castsi256_ps(second),
                                          _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_permute4x64_epi64(_mm256_castps_si256(picked), 0xD8);
}

// Four vectors of eight 32-bit values (each within 0..255) to 32 bytes in order. packs and
// packus work per 128-bit lane, so the dwords come out as the low halves of the four
// inputs, then their high halves; the permutation restores pixel order.
OVRIN_AVX2 inline void store32(std::uint8_t* dst, __m256i p0, __m256i p1, __m256i p2,
                               __m256i p3) {
  const __m256i bytes =
      _mm256_packus_epi16(_mm256_packs_epi32(p0, p1), _mm256_packs_epi32(p2, p3));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

OVRIN_AVX2 void luma(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width) {
  const Weights w = weights(k::fy_b, k::fy_g, k::fy_r, k::fy_bias);
  std::size_t x = 0;
  // Two 16-pixel steps per turn share one pack.
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* p = bgra + 4 * x;
    store32(y + x, weigh(split(load256(p)), w), weigh(split(load256(p + 32)), w),
            weigh(split(load256(p + 64)), w), weigh(split(load256(p + 96)), w));
  }
  for (; x + 16 <= width; x += 16) {
    store16(y + x, weigh(split(load256(bgra + 4 * x)), w),
            weigh(split(load256(bgra + 4 * x + 32)), w));
  }
  luma_portable(bgra, y, x, width);
}

// Eight pixels for the chroma kernel, step 1 (consecutive) or step 2 (every second).
template <int Step>
OVRIN_AVX2 inline __m256i chroma_source(const std::uint8_t* bgra, std::size_t first_sample) {
  if constexpr (Step == 1) {
    return load256(bgra + 4 * first_sample);
  } else {
    const std::uint8_t* p = bgra + 8 * first_sample;
    return even_pixels(load256(p), load256(p + 32));
  }
}

template <int Step>
OVRIN_AVX2 inline void chroma_steps(const std::uint8_t* bgra, std::uint8_t* u, std::uint8_t* v,
                                    std::size_t count) {
  const Weights wu = weights(k::fu_b, k::fu_g, k::fu_r, k::fc_bias);
  const Weights wv = weights(k::fv_b, k::fv_g, k::fv_r, k::fc_bias);
  // Every sample j reads pixel Step x j; the last vector read must stay inside the row.
  std::size_t j = 0;
  for (; j + 32 <= count; j += 32) {
    const Split a = split(chroma_source<Step>(bgra, j));
    const Split b = split(chroma_source<Step>(bgra, j + 8));
    const Split c = split(chroma_source<Step>(bgra, j + 16));
    const Split d = split(chroma_source<Step>(bgra, j + 24));
    store32(u + j, weigh(a, wu), weigh(b, wu), weigh(c, wu), weigh(d, wu));
    store32(v + j, weigh(a, wv), weigh(b, wv), weigh(c, wv), weigh(d, wv));
  }
  for (; j + 16 <= count; j += 16) {
    const Split a = split(chroma_source<Step>(bgra, j));
    const Split b = split(chroma_source<Step>(bgra, j + 8));
    store16(u + j, weigh(a, wu), weigh(b, wu));
    store16(v + j, weigh(a, wv), weigh(b, wv));
  }
  chroma_portable(bgra, Step, u, v, j, count);
}

OVRIN_AVX2 void chroma(const std::uint8_t* bgra, std::size_t width, int step, std::uint8_t* u,
                       std::uint8_t* v) {
  if (step == 1) {
    chroma_steps<1>(bgra, u, v, width);
  } else {
    // Sixteen samples read 32 pixels; an odd width's last sample has no partner pixel,
    // so the vector steps stop at width / 2 and the portable code finishes the row.
    chroma_steps<2>(bgra, u, v, width / 2);
    chroma_portable(bgra, 2, u, v, width / 2, (width + 1) / 2);
  }
}

// One output channel's 32-bit terms for sixteen pixels: `a` pixels 0-7, `b` pixels 8-15.
struct Terms {
  __m256i a;
  __m256i b;
};

// (c + t) >> 13 for sixteen pixels as 16-bit values, ordered pixels 0-3, 8-11 | 4-7, 12-15
// (packs works per 128-bit lane); every channel gets the same order, undone at the store.
OVRIN_AVX2 inline __m256i channel16(const Terms& c, const Terms& t) {
  const __m256i a = _mm256_srai_epi32(_mm256_add_epi32(c.a, t.a), k::fixed_shift);
  const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(c.b, t.b), k::fixed_shift);
  return _mm256_packs_epi32(a, b);
}

// Eight (U - 128, V - 128) pairs from sixteen interleaved bytes U0 V0 U1 V1 ...
OVRIN_AVX2 inline __m256i chroma_pairs(__m128i interleaved, __m256i offset) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(interleaved), offset);
}

OVRIN_AVX2 inline Terms weigh_pairs(__m256i pairs_a, __m256i pairs_b, __m256i weights) {
  return {_mm256_madd_epi16(pairs_a, weights), _mm256_madd_epi16(pairs_b, weights)};
}

OVRIN_AVX2 void output(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                       bool upsample, std::uint8_t* bgra, std::size_t width) {
  // (Y, 16) pairs weighed by (9539, -9283) give 9539 x (Y - 16) + 4096: c plus the rounding
  // half, with the luma offset folded in.
  const __m256i w_c = pair_coefficients(k::fl_scale, -(k::fl_scale * 16 - k::f_round) / 16);
  static_assert((k::fl_scale * 16 - k::f_round) % 16 == 0);
  const __m256i sixteen_high = _mm256_set1_epi32(16 << 16);
  // (U - 128, V - 128) pairs weighed per channel.
  const __m256i w_b = pair_coefficients(k::fb_u, 0);
  const __m256i w_g = pair_coefficients(-k::fg_u, -k::fg_v);
  const __m256i w_r = pair_coefficients(0, k::fr_v);
  const __m256i alpha = _mm256_set1_epi16(255);
  const __m256i chroma_offset = _mm256_set1_epi16(128);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const Terms c{
        _mm256_madd_epi16(
            _mm256_or_si256(_mm256_cvtepu8_epi32(_mm_loadl_epi64(
                                reinterpret_cast<const __m128i*>(y + x))),
                            sixteen_high),
            w_c),
        _mm256_madd_epi16(
            _mm256_or_si256(_mm256_cvtepu8_epi32(_mm_loadl_epi64(
                                reinterpret_cast<const __m128i*>(y + x + 8))),
                            sixteen_high),
            w_c)};
    __m256i pairs_a;
    __m256i pairs_b;
    if (upsample) {
      // Each (U, V) pair repeated for the two pixels it serves.
      const __m128i uv = _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)),
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)));
      pairs_a = chroma_pairs(_mm_unpacklo_epi16(uv, uv), chroma_offset);
      pairs_b = chroma_pairs(_mm_unpackhi_epi16(uv, uv), chroma_offset);
    } else {
      const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
      const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
      pairs_a = chroma_pairs(_mm_unpacklo_epi8(uu, vv), chroma_offset);
      pairs_b = chroma_pairs(_mm_unpackhi_epi8(uu, vv), chroma_offset);
    }
    // Per lane: B R and G A bytes of eight pixels, then interleaved to B G R A.
    const __m256i br = _mm256_packus_epi16(channel16(c, weigh_pairs(pairs_a, pairs_b, w_b)),
                                           channel16(c, weigh_pairs(pairs_a, pairs_b, w_r)));
    const __m256i ga =
        _mm256_packus_epi16(channel16(c, weigh_pairs(pairs_a, pairs_b, w_g)), alpha);
    const __m256i bg = _mm256_unpacklo_epi8(br, ga);
    const __m256i ra = _mm256_unpackhi_epi8(br, ga);
    // Low lanes hold pixels 0-3 and 8-11, high lanes 4-7 and 12-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bgra + 4 * x), _mm256_unpacklo_epi16(bg, ra));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bgra + 4 * x + 32),
                        _mm256_unpackhi_epi16(bg, ra));
  }
  output_portable(y, u, v, upsample, bgra, x, width);
}

}  // namespace

const RowKernels avx2_kernels{&luma, &chroma, &output};

}  // namespace ovrin::sw::detail
