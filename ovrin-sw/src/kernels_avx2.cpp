// The AVX2 luma and chroma kernels (BGRA to Y, U and V) and the AVX2 kernel table; the
// output kernels live in kernels_avx2_output.cpp.
//
// Results equal the portable kernels byte for byte: every sum is the same 32-bit integer
// (pmaddwd on 16-bit operands, no rounding before the final arithmetic shift), and packing
// with signed then unsigned saturation is exactly a clamp to 0..255.
#include "avx2.hpp"
#include "row_kernels.hpp"

namespace ovrin::sw::detail {

namespace {

namespace k = ovrin::proto::bt709;
using namespace avx2;

// The constant that stands in for alpha: every bias is a multiple of it, so the bias is
// one more product of the pmaddwd that weighs G.
constexpr std::int32_t kBiasUnit = 64;
static_assert(k::fy_bias % kBiasUnit == 0 && k::fc_bias % kBiasUnit == 0);
static_assert(k::fy_bias / kBiasUnit <= 32767 && k::fc_bias / kBiasUnit <= 32767);

// Two 16-bit coefficients repeated: pmaddwd weighs the low and the high half of each
// 32-bit lane with `low` and `high` and adds the two products.
OVRIN_AVX2 inline __m256i pair_coefficients(std::int32_t low, std::int32_t high) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(high) << 16) |
                                            (static_cast<std::uint32_t>(low) & 0xffffu)));
}

// Eight BGRA pixels as 16-bit operands in place: `br` holds (B, R) and `gk` (G, 64) in
// each 32-bit lane, so two pmaddwd give per-pixel sums without moving data across lanes.
struct Operands {
  __m256i br;
  __m256i gk;
};

OVRIN_AVX2 inline Operands operands(__m256i px) {
  return {_mm256_and_si256(px, _mm256_set1_epi32(0x00ff00ff)),
          _mm256_blend_epi16(_mm256_srli_epi16(px, 8), _mm256_set1_epi32(kBiasUnit << 16), 0xAA)};
}

// (c_b B + c_r R) + (c_g G + bias) >> 13 for eight pixels, 32-bit lanes in pixel order.
struct Weights {
  __m256i br;
  __m256i gk;
};

OVRIN_AVX2 inline Weights weights(std::int32_t cb, std::int32_t cg, std::int32_t cr,
                                  std::int32_t bias) {
  return {pair_coefficients(cb, cr), pair_coefficients(cg, bias / kBiasUnit)};
}

OVRIN_AVX2 inline __m256i weigh(const Operands& px, const Weights& w) {
  return _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(px.br, w.br), _mm256_madd_epi16(px.gk, w.gk)),
      k::fixed_shift);
}

// Two vectors of eight 32-bit values (each within 0..255) to sixteen bytes in order.
OVRIN_AVX2 inline void store_bytes16(std::uint8_t* dst, __m256i first, __m256i second) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), 0xD8);
  store16(dst, _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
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
OVRIN_AVX2 inline void store_bytes32(std::uint8_t* dst, __m256i p0, __m256i p1, __m256i p2,
                                     __m256i p3) {
  const __m256i bytes =
      _mm256_packus_epi16(_mm256_packs_epi32(p0, p1), _mm256_packs_epi32(p2, p3));
  store32(dst, _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

OVRIN_AVX2 void luma(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width) {
  const Weights w = weights(k::fy_b, k::fy_g, k::fy_r, k::fy_bias);
  std::size_t x = 0;
  // Two 16-pixel steps per turn share one pack.
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* p = bgra + 4 * x;
    store_bytes32(y + x, weigh(operands(load32(p)), w), weigh(operands(load32(p + 32)), w),
                  weigh(operands(load32(p + 64)), w), weigh(operands(load32(p + 96)), w));
  }
  for (; x + 16 <= width; x += 16) {
    store_bytes16(y + x, weigh(operands(load32(bgra + 4 * x)), w),
                  weigh(operands(load32(bgra + 4 * x + 32)), w));
  }
  luma_portable(bgra, y, x, width);
}

// Eight pixels for the chroma kernel, step 1 (consecutive) or step 2 (every second).
template <int Step>
OVRIN_AVX2 inline Operands chroma_source(const std::uint8_t* bgra, std::size_t first_sample) {
  if constexpr (Step == 1) {
    return operands(load32(bgra + 4 * first_sample));
  } else {
    const std::uint8_t* p = bgra + 8 * first_sample;
    return operands(even_pixels(load32(p), load32(p + 32)));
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
    const Operands a = chroma_source<Step>(bgra, j);
    const Operands b = chroma_source<Step>(bgra, j + 8);
    const Operands c = chroma_source<Step>(bgra, j + 16);
    const Operands d = chroma_source<Step>(bgra, j + 24);
    store_bytes32(u + j, weigh(a, wu), weigh(b, wu), weigh(c, wu), weigh(d, wu));
    store_bytes32(v + j, weigh(a, wv), weigh(b, wv), weigh(c, wv), weigh(d, wv));
  }
  for (; j + 16 <= count; j += 16) {
    const Operands a = chroma_source<Step>(bgra, j);
    const Operands b = chroma_source<Step>(bgra, j + 8);
    store_bytes16(u + j, weigh(a, wu), weigh(b, wu));
    store_bytes16(v + j, weigh(a, wv), weigh(b, wv));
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

// Y, U and V from one set of operands: the row is read and split once.
OVRIN_AVX2 void luma_chroma(const std::uint8_t* bgra, std::uint8_t* y, std::uint8_t* u,
                            std::uint8_t* v, std::size_t width) {
  const Weights wy = weights(k::fy_b, k::fy_g, k::fy_r, k::fy_bias);
  const Weights wu = weights(k::fu_b, k::fu_g, k::fu_r, k::fc_bias);
  const Weights wv = weights(k::fv_b, k::fv_g, k::fv_r, k::fc_bias);
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* p = bgra + 4 * x;
    const Operands a = operands(load32(p));
    const Operands b = operands(load32(p + 32));
    const Operands c = operands(load32(p + 64));
    const Operands d = operands(load32(p + 96));
    store_bytes32(y + x, weigh(a, wy), weigh(b, wy), weigh(c, wy), weigh(d, wy));
    store_bytes32(u + x, weigh(a, wu), weigh(b, wu), weigh(c, wu), weigh(d, wu));
    store_bytes32(v + x, weigh(a, wv), weigh(b, wv), weigh(c, wv), weigh(d, wv));
  }
  for (; x + 16 <= width; x += 16) {
    const Operands a = operands(load32(bgra + 4 * x));
    const Operands b = operands(load32(bgra + 4 * x + 32));
    store_bytes16(y + x, weigh(a, wy), weigh(b, wy));
    store_bytes16(u + x, weigh(a, wu), weigh(b, wu));
    store_bytes16(v + x, weigh(a, wv), weigh(b, wv));
  }
  luma_portable(bgra, y, x, width);
  chroma_portable(bgra, 1, u, v, x, width);
}

}  // namespace

const RowKernels avx2_kernels{&luma, &chroma, &luma_chroma, &output_avx2, &output_dual420_avx2};

}  // namespace ovrin::sw::detail
