#pragma once
// What the AVX2 kernel files share. Only functions marked OVRIN_AVX2 use AVX2, so nothing
// shared with the rest of the program is compiled for it; the dispatcher calls them only
// when the processor reports AVX2.

#include <immintrin.h>

#include <cstdint>

#define OVRIN_AVX2 __attribute__((target("avx2")))

namespace ovrin::sw::detail::avx2 {

OVRIN_AVX2 inline __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

OVRIN_AVX2 inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

OVRIN_AVX2 inline __m128i load8(const std::uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

OVRIN_AVX2 inline void store32(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

OVRIN_AVX2 inline void store16(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace ovrin::sw::detail::avx2
