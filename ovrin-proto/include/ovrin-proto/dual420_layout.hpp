#pragma once
// The Dual420 layout: the one rule that places every sample of a W x H 4:4:4 picture
// (both sides even) in a main and an aux 4:2:0 picture of the same size. The CPU split
// and recombine (planar and NV12), the parallel CPU driver and the GPU shaders all follow
// these functions; change the rule here and nowhere else.
//
//   4:4:4 chroma plane U (V alike)        main picture            aux picture
//   row 2i   : U(2i,0) U(2i,1) U(2i,2) ..  chroma(i, j) = U(2i,2j)  chroma(i, j) = U(2i,2j+1)
//   row 2i+1 : U(2i+1, c) for every c      --                       luma row i       (U)
//                                                                    luma row H/2 + i (V)
//   luma Y                                  luma = Y, copied whole   --
//
// Even chroma rows travel as the chroma of the two pictures (even columns in main, odd
// columns in aux); odd chroma rows travel as aux luma, U rows in the upper half and V rows
// in the lower half. Nothing is averaged, so the inverse is exact.

#include <cstddef>
#include <cstdint>

namespace ovrin::proto::dual420 {

// 4:4:4 row whose chroma feeds chroma row i of both pictures.
constexpr std::size_t chroma_source_row(std::size_t i) { return 2 * i; }
// 4:4:4 column carried by chroma column j of the main and of the aux picture.
constexpr std::size_t main_chroma_source_column(std::size_t j) { return 2 * j; }
constexpr std::size_t aux_chroma_source_column(std::size_t j) { return 2 * j + 1; }
// 4:4:4 row carried whole by aux luma row `aux_u_luma_row(i)` (U) and `aux_v_luma_row(i)` (V).
constexpr std::size_t aux_luma_source_row(std::size_t i) { return 2 * i + 1; }
constexpr std::size_t aux_u_luma_row(std::size_t i) { return i; }
constexpr std::size_t aux_v_luma_row(std::size_t i, std::size_t height) { return height / 2 + i; }

// Splits one even 4:4:4 chroma row (`2 x count` samples) into `count` main and `count` aux
// chroma samples, written `Step` bytes apart (1 for planar chroma, 2 for NV12's U, V pairs).
// `Step` is a constant so the compiler can vectorise the planar form.
template <std::size_t Step>
inline void split_chroma_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict main,
                             std::uint8_t* __restrict aux, std::size_t count) {
  for (std::size_t j = 0; j < count; ++j) {
    main[j * Step] = src[main_chroma_source_column(j)];
    aux[j * Step] = src[aux_chroma_source_column(j)];
  }
}

// The inverse of `split_chroma_row`.
template <std::size_t Step>
inline void merge_chroma_row(const std::uint8_t* __restrict main, const std::uint8_t* __restrict aux,
                             std::size_t count, std::uint8_t* __restrict dst) {
  const std::size_t step = Step;
  for (std::size_t j = 0; j < count; ++j) {
    dst[main_chroma_source_column(j)] = main[j * step];
    dst[aux_chroma_source_column(j)] = aux[j * step];
  }
}

}  // namespace ovrin::proto::dual420
