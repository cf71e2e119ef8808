// The AVX2 output kernels: Y, U and V rows to BGRA, 32 pixels per step in 16-bit lanes, with
// chroma for every pixel, repeated from 4:2:0, or still in its two Dual420 pictures.
//
// Each channel is a sum c_y Y + c_u U + c_v V + K of 13-bit coefficients, shifted right by
// 13. A coefficient c is split into bytes as c = 256 h + l with h and l in -128..127, so
//
//   c_y Y + c_u U + c_v V + K = 256 P + Q + K,   P = sum of h x,   Q = sum of l x,
//
// and pmaddubsw forms P and Q from byte pairs of the input exactly, as long as every
// pairwise sum stays inside a signed 16-bit word (where the instruction saturates). With
// K = 256 K1 + K0, floor division composes:
//
//   (256 P + Q + K) >> 13 = (P + K1 + ((Q + K0) >> 8)) >> 5
//
// for any integers, so every result is the 32-bit sum's own, rounding included. Packing
// the 16-bit results with unsigned saturation is exactly the clamp to 0..255.
//
// Two choices keep the sums inside a word. V enters as W = 255 - V: with V itself R's low
// bytes would reach 67 x 255 + 94 x 255, with W the second one is negative. And G, the one
// channel with three inputs, pairs W with the constant byte 18, which carries G's constant
// in the same pmaddubsw. The ranges of every intermediate are checked at compile time.
#include "avx2.hpp"
#include "ovrin-proto/dual420_layout.hpp"
#include "row_kernels.hpp"

namespace ovrin::sw::detail {

namespace {

namespace k = ovrin::proto::bt709;
namespace layout = ovrin::proto::dual420;
using namespace avx2;

constexpr int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// c = 256 hi + lo with both halves signed bytes (for |c| < 32768).
struct ByteSplit {
  int hi;
  int lo;
};

constexpr ByteSplit byte_split(int c) {
  const int hi = floor_div(c + 128, 256);
  return {hi, c - 256 * hi};
}

constexpr bool is_signed_byte(int v) { return v >= -128 && v <= 127; }
constexpr bool is_signed_byte(ByteSplit s) { return is_signed_byte(s.hi) && is_signed_byte(s.lo); }

// K = 256 k1 + k0 with 0 <= k0 < 256.
struct ConstantSplit {
  int k1;
  int k0;
};

constexpr ConstantSplit constant_split(int c) {
  const int k1 = floor_div(c, 256);
  return {k1, c - 256 * k1};
}

// The least and greatest value of an intermediate, over every input byte.
struct Range {
  int min;
  int max;
};

// a x + b z for bytes x and z.
constexpr Range pair_range(int a, int b) {
  return {255 * ((a < 0 ? a : 0) + (b < 0 ? b : 0)), 255 * ((a > 0 ? a : 0) + (b > 0 ? b : 0))};
}

// a x + b z for a byte x and the constant byte z.
constexpr Range pair_range_constant(int a, int b, int z) {
  return {255 * (a < 0 ? a : 0) + b * z, 255 * (a > 0 ? a : 0) + b * z};
}

constexpr Range operator+(Range r, Range s) { return {r.min + s.min, r.max + s.max}; }
constexpr Range operator+(Range r, int c) { return {r.min + c, r.max + c}; }
constexpr Range operator>>(Range r, int s) { return {r.min >> s, r.max >> s}; }
constexpr bool fits_word(Range r) { return r.min >= -32768 && r.max <= 32767; }

// B from the pair (Y, U): 9539 (Y - 16) + 17305 (U - 128) + 4096.
constexpr ByteSplit kY = byte_split(k::fl_scale);
constexpr ByteSplit kBu = byte_split(k::fb_u);
constexpr ConstantSplit kBk = constant_split(k::f_round - 16 * k::fl_scale - 128 * k::fb_u);
// R from the pair (Y, W): 14686 (V - 128) = -14686 W + 14686 x 127.
constexpr ByteSplit kRw = byte_split(-k::fr_v);
constexpr ConstantSplit kRk = constant_split(k::f_round - 16 * k::fl_scale + 127 * k::fr_v);
// G from the pairs (Y, U) and (W, 18): -1747 (U - 128) - 4366 (V - 128) with
// -4366 (V - 128) = 4366 W - 4366 x 127, and the constant rides on the second pair as
// 18 (256 kGk.hi + kGk.lo), so G needs no additions of its own.
constexpr ByteSplit kGu = byte_split(-k::fg_u);
constexpr ByteSplit kGw = byte_split(k::fg_v);
constexpr int kGx = 18;
constexpr int kGconstant = k::f_round - 16 * k::fl_scale + 128 * k::fg_u - 127 * k::fg_v;
static_assert(kGconstant % kGx == 0);
constexpr ByteSplit kGk = byte_split(kGconstant / kGx);
static_assert(is_signed_byte(kY) && is_signed_byte(kBu) && is_signed_byte(kRw) && is_signed_byte(kGu) &&
              is_signed_byte(kGw) && is_signed_byte(kGk));

// Every pmaddubsw sum, every 16-bit sum and the value before the last shift fit a word.
constexpr Range kBp = pair_range(kY.hi, kBu.hi);
constexpr Range kBq = pair_range(kY.lo, kBu.lo);
constexpr Range kRp = pair_range(kY.hi, kRw.hi);
constexpr Range kRq = pair_range(kY.lo, kRw.lo);
constexpr Range kGp = pair_range(kY.hi, kGu.hi) + pair_range_constant(kGw.hi, kGk.hi, kGx);
constexpr Range kGq = pair_range(kY.lo, kGu.lo) + pair_range_constant(kGw.lo, kGk.lo, kGx);
static_assert(fits_word(kBp) && fits_word(kBq) && fits_word(kRp) && fits_word(kRq));
static_assert(fits_word(pair_range(kY.hi, kGu.hi)) && fits_word(pair_range(kY.lo, kGu.lo)) &&
              fits_word(pair_range_constant(kGw.hi, kGk.hi, kGx)) &&
              fits_word(pair_range_constant(kGw.lo, kGk.lo, kGx)));
static_assert(fits_word(kGp) && fits_word(kGq));
static_assert(fits_word(kBp + kBk.k1) && fits_word(kBq + kBk.k0) && fits_word(kRp + kRk.k1) &&
              fits_word(kRq + kRk.k0));
static_assert(fits_word(kBp + kBk.k1 + ((kBq + kBk.k0) >> 8)));
static_assert(fits_word(kRp + kRk.k1 + ((kRq + kRk.k0) >> 8)));
static_assert(fits_word(kGp + (kGq >> 8)));

// Two signed byte coefficients repeated over every byte pair.
OVRIN_AVX2 inline __m256i byte_pair(int first, int second) {
  return _mm256_set1_epi16(static_cast<short>((static_cast<unsigned>(second) << 8) |
                                              (static_cast<unsigned>(first) & 0xffu)));
}

struct Coefficients {
  __m256i b_hi, b_lo, b_k1, b_k0;
  __m256i r_hi, r_lo, r_k1, r_k0;
  __m256i g_hi_yu, g_lo_yu, g_hi_wx, g_lo_wx, g_x;
  __m256i alpha;
};

OVRIN_AVX2 inline __m256i word(int w) { return _mm256_set1_epi16(static_cast<short>(w)); }

OVRIN_AVX2 inline Coefficients coefficients() {
  return {byte_pair(kY.hi, kBu.hi), byte_pair(kY.lo, kBu.lo), word(kBk.k1), word(kBk.k0),
          byte_pair(kY.hi, kRw.hi), byte_pair(kY.lo, kRw.lo), word(kRk.k1), word(kRk.k0),
          byte_pair(kY.hi, kGu.hi), byte_pair(kY.lo, kGu.lo), byte_pair(kGw.hi, kGk.hi),
          byte_pair(kGw.lo, kGk.lo), _mm256_set1_epi8(kGx), word(255)};
}

// Y, U and W = 255 - V bytes for 32 pixels (or the first 16 of them), reordered so that
// interleaving the low (high) halves of the 128-bit lanes takes pixels 0-3, 8-11 | 4-7,
// 12-15 (16-19, 24-27 | 20-23, 28-31): the order store_bgra turns back into pixel order.
struct Block {
  __m256i y;
  __m256i u;
  __m256i w;
};

// Where a row's chroma comes from: a sample per pixel, a sample per two pixels (4:2:0), or
// the samples of the two Dual420 pictures, interleaved.
enum class Chroma { PerPixel, Repeated, Dual420 };

struct ChromaRows {
  const std::uint8_t* u;  // for Dual420 the main picture's samples
  const std::uint8_t* v;
  const std::uint8_t* aux_u = nullptr;  // Dual420 only
  const std::uint8_t* aux_v = nullptr;
};

OVRIN_AVX2 inline __m256i lane_order(__m256i bytes) {
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// 4:2:0 chroma in lane order: each sample repeated for the two pixels it serves, gathered
// from both lanes of a broadcast.
OVRIN_AVX2 inline __m256i repeated_lane_order(__m128i samples) {
  const __m256i pick = _mm256_setr_epi8(0, 0, 1, 1, 4, 4, 5, 5, 8, 8, 9, 9, 12, 12, 13, 13,  //
                                        2, 2, 3, 3, 6, 6, 7, 7, 10, 10, 11, 11, 14, 14, 15, 15);
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(samples), pick);
}

// Dual420 chroma in lane order: the main picture's samples for the even pixels, the aux
// picture's for the odd ones. Each lane gathers the samples of its pixels into its low
// half, and interleaving the two pictures puts them in place.
static_assert(layout::main_chroma_source_column(5) == 10 && layout::aux_chroma_source_column(5) == 11);

OVRIN_AVX2 inline __m256i interleaved_lane_order(__m128i main, __m128i aux) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 0, 1, 4, 5, 8, 9, 12, 13,  //
                                        2, 3, 6, 7, 10, 11, 14, 15, 2, 3, 6, 7, 10, 11, 14, 15);
  return _mm256_unpacklo_epi8(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(main), pick),
                              _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(aux), pick));
}

OVRIN_AVX2 inline __m256i complement(__m256i bytes) {
  return _mm256_xor_si256(bytes, _mm256_set1_epi8(-1));
}

// Chroma bytes in lane order for the 32 pixels from x on.
template <Chroma Kind>
OVRIN_AVX2 inline __m256i chroma32(const std::uint8_t* plane, const std::uint8_t* aux, std::size_t x) {
  if constexpr (Kind == Chroma::PerPixel) {
    return lane_order(load32(plane + x));
  } else if constexpr (Kind == Chroma::Repeated) {
    return repeated_lane_order(load16(plane + x / 2));
  } else {
    return interleaved_lane_order(load16(plane + x / 2), load16(aux + x / 2));
  }
}

template <Chroma Kind>
OVRIN_AVX2 inline Block block32(const std::uint8_t* y, const ChromaRows& c, std::size_t x) {
  return {lane_order(load32(y + x)), chroma32<Kind>(c.u, c.aux_u, x),
          complement(chroma32<Kind>(c.v, c.aux_v, x))};
}

// The same for the sixteen pixels from x on: only the low halves of the lanes are used, so
// the bytes beyond them may be anything.
OVRIN_AVX2 inline __m256i lane_order16(__m128i bytes) {
  return lane_order(_mm256_zextsi128_si256(bytes));
}

template <Chroma Kind>
OVRIN_AVX2 inline __m256i chroma16(const std::uint8_t* plane, const std::uint8_t* aux, std::size_t x) {
  if constexpr (Kind == Chroma::PerPixel) {
    return lane_order16(load16(plane + x));
  } else if constexpr (Kind == Chroma::Repeated) {
    return repeated_lane_order(load8(plane + x / 2));
  } else {
    return interleaved_lane_order(load8(plane + x / 2), load8(aux + x / 2));
  }
}

template <Chroma Kind>
OVRIN_AVX2 inline Block block16(const std::uint8_t* y, const ChromaRows& c, std::size_t x) {
  return {lane_order16(load16(y + x)), chroma16<Kind>(c.u, c.aux_u, x),
          complement(chroma16<Kind>(c.v, c.aux_v, x))};
}

template <bool High>
OVRIN_AVX2 inline __m256i interleave(__m256i a, __m256i b) {
  if constexpr (High) {
    return _mm256_unpackhi_epi8(a, b);
  } else {
    return _mm256_unpacklo_epi8(a, b);
  }
}

OVRIN_AVX2 inline __m256i finish(__m256i p, __m256i q) {
  return _mm256_srai_epi16(_mm256_add_epi16(p, _mm256_srai_epi16(q, 8)), 5);
}

// B, G and R words of the sixteen pixels in the low (high) halves of a block's lanes, from
// their byte pairs (Y, U), (Y, W) and (W, 18).
struct Channels {
  __m256i b;
  __m256i g;
  __m256i r;
};

template <bool High>
OVRIN_AVX2 inline Channels channels(const Coefficients& c, const Block& in) {
  const __m256i yu = interleave<High>(in.y, in.u);
  const __m256i yw = interleave<High>(in.y, in.w);
  const __m256i wx = interleave<High>(in.w, c.g_x);
  const __m256i b = finish(_mm256_add_epi16(_mm256_maddubs_epi16(yu, c.b_hi), c.b_k1),
                           _mm256_add_epi16(_mm256_maddubs_epi16(yu, c.b_lo), c.b_k0));
  const __m256i r = finish(_mm256_add_epi16(_mm256_maddubs_epi16(yw, c.r_hi), c.r_k1),
                           _mm256_add_epi16(_mm256_maddubs_epi16(yw, c.r_lo), c.r_k0));
  const __m256i g = finish(_mm256_add_epi16(_mm256_maddubs_epi16(yu, c.g_hi_yu), _mm256_maddubs_epi16(wx, c.g_hi_wx)),
                           _mm256_add_epi16(_mm256_maddubs_epi16(yu, c.g_lo_yu), _mm256_maddubs_epi16(wx, c.g_lo_wx)));
  return {b, g, r};
}

// Words ordered pixels 0-3, 8-11 | 4-7, 12-15 (per 128-bit lane) to 64 bytes of BGRA in
// pixel order: packing and unpacking work per lane, so lane 0 ends up with pixels 0-7.
OVRIN_AVX2 inline void store_bgra(std::uint8_t* dst, const Channels& px, __m256i alpha) {
  const __m256i br = _mm256_packus_epi16(px.b, px.r);
  const __m256i ga = _mm256_packus_epi16(px.g, alpha);
  const __m256i bg = _mm256_unpacklo_epi8(br, ga);
  const __m256i ra = _mm256_unpackhi_epi8(br, ga);
  store32(dst, _mm256_unpacklo_epi16(bg, ra));
  store32(dst + 32, _mm256_unpackhi_epi16(bg, ra));
}

// The vector steps over a row; returns the first pixel they leave to the portable code.
// The chroma rows come by value, so that the stores cannot make the compiler reload them.
template <Chroma Kind>
OVRIN_AVX2 std::size_t output_steps(const std::uint8_t* y, ChromaRows chroma,
                                    std::uint8_t* bgra, std::size_t width) {
  const Coefficients c = coefficients();
  std::size_t x = 0;
  // Two steps per turn leave the scheduler more independent work to overlap.
  for (; x + 64 <= width; x += 64) {
    const Block first = block32<Kind>(y, chroma, x);
    const Block second = block32<Kind>(y, chroma, x + 32);
    store_bgra(bgra + 4 * x, channels<false>(c, first), c.alpha);
    store_bgra(bgra + 4 * x + 64, channels<true>(c, first), c.alpha);
    store_bgra(bgra + 4 * x + 128, channels<false>(c, second), c.alpha);
    store_bgra(bgra + 4 * x + 192, channels<true>(c, second), c.alpha);
  }
  if (x + 32 <= width) {
    const Block in = block32<Kind>(y, chroma, x);
    store_bgra(bgra + 4 * x, channels<false>(c, in), c.alpha);
    store_bgra(bgra + 4 * x + 64, channels<true>(c, in), c.alpha);
    x += 32;
  }
  if (x + 16 <= width) {
    store_bgra(bgra + 4 * x, channels<false>(c, block16<Kind>(y, chroma, x)), c.alpha);
    x += 16;
  }
  return x;
}

}  // namespace

OVRIN_AVX2 void output_avx2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                            bool upsample, std::uint8_t* bgra, std::size_t width) {
  const ChromaRows chroma{u, v};
  const std::size_t done = upsample ? output_steps<Chroma::Repeated>(y, chroma, bgra, width)
                                    : output_steps<Chroma::PerPixel>(y, chroma, bgra, width);
  output_portable(y, u, v, upsample, bgra, done, width);
}

OVRIN_AVX2 void output_dual420_avx2(const std::uint8_t* y, const Dual420Chroma& chroma,
                                    std::uint8_t* bgra, std::size_t width) {
  const std::size_t done = output_steps<Chroma::Dual420>(
      y, ChromaRows{chroma.main_u, chroma.main_v, chroma.aux_u, chroma.aux_v}, bgra, width);
  output_dual420_portable(y, chroma, bgra, done, width);
}

}  // namespace ovrin::sw::detail
