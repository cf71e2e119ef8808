#pragma once
// The unchecked row kernels behind kernels.hpp, one table per instruction set.

#include <cstddef>
#include <cstdint>

#include "ovrin-proto/bt709.hpp"
#include "ovrin-sw/kernels.hpp"

namespace ovrin::sw::detail {

// The chroma of a Dual420 even row as the two decoded pictures hold it: width / 2 samples
// each of the main and the aux picture, interleaved as the Dual420 layout places them.
struct Dual420Chroma {
  const std::uint8_t* main_u;
  const std::uint8_t* aux_u;
  const std::uint8_t* main_v;
  const std::uint8_t* aux_v;
};

struct RowKernels {
  // y[x] for x < width.
  void (*luma)(const std::uint8_t* bgra, std::uint8_t* y, std::size_t width);
  // u[j], v[j] for j < (step == 1 ? width : (width + 1) / 2).
  void (*chroma)(const std::uint8_t* bgra, std::size_t width, int step, std::uint8_t* u,
                 std::uint8_t* v);
  // y[x], u[x], v[x] for x < width: the luma kernel and the chroma kernel (step 1) in one
  // pass over the row, which the 4:4:4 drivers prefer.
  void (*luma_chroma)(const std::uint8_t* bgra, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                      std::size_t width);
  // width pixels of BGRA; chroma index x / 2 when upsampling (width even), else x.
  void (*output)(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                 bool upsample, std::uint8_t* bgra, std::size_t width);
  // The output kernel without upsampling, for chroma still in its two Dual420 pictures
  // (width even): the same bytes as merging the chroma rows first, without merged rows.
  void (*output_dual420)(const std::uint8_t* y, const Dual420Chroma& chroma, std::uint8_t* bgra,
                         std::size_t width);
};

[[nodiscard]] const RowKernels& row_kernels(Isa isa);

extern const RowKernels portable_kernels;
extern const RowKernels avx2_kernels;

// The portable kernels from pixel `from` on; the vector kernels finish rows with these.
void luma_portable(const std::uint8_t* bgra, std::uint8_t* y, std::size_t from, std::size_t width);
void chroma_portable(const std::uint8_t* bgra, int step, std::uint8_t* u, std::uint8_t* v,
                     std::size_t from, std::size_t count);
void output_portable(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                     bool upsample, std::uint8_t* bgra, std::size_t from, std::size_t width);

void output_dual420_portable(const std::uint8_t* y, const Dual420Chroma& chroma, std::uint8_t* bgra,
                             std::size_t from, std::size_t width);

// The AVX2 output kernels (kernels_avx2_output.cpp); call only where AVX2 is available.
void output_avx2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                 bool upsample, std::uint8_t* bgra, std::size_t width);
void output_dual420_avx2(const std::uint8_t* y, const Dual420Chroma& chroma, std::uint8_t* bgra,
                         std::size_t width);

}  // namespace ovrin::sw::detail
