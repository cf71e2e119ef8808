/*
 * Chooses between the portable and AVX2 row kernels and wraps each row kernel in size checks.
 * Processor support is queried once and cached, and row_kernels rejects an instruction set the
 * processor lacks. Each wrapper uses require to check its spans before handing raw pointers to the
 * chosen table.
 */
#include "ovrin-sw/kernels.hpp"

#include "ovrin-proto/precondition.hpp"
#include "row_kernels.hpp"

namespace ovrin::sw {

using ovrin::proto::require;

bool isa_available(Isa isa) {
  switch (isa) {
    case Isa::Portable:
      return true;
    case Isa::Avx2: {
      // A function-local static, so the processor is queried once, on first use.
      static const bool has_avx2 = __builtin_cpu_supports("avx2") != 0;
      return has_avx2;
    }
  }
  // Only an Isa value outside the listed cases reaches here.
  return false;
}

Isa best_isa() {
  static const Isa best = isa_available(Isa::Avx2) ? Isa::Avx2 : Isa::Portable;
  return best;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Portable:
      return "portable";
    case Isa::Avx2:
      return "avx2";
  }
  return "?";
}

namespace detail {

const RowKernels& row_kernels(Isa isa) {
  require(isa_available(isa), "instruction set not available on this processor");
  return isa == Isa::Avx2 ? avx2_kernels : portable_kernels;
}

}  // namespace detail

void luma_row(Isa isa, std::span<const std::uint8_t> bgra, std::span<std::uint8_t> y) {
  // Width comes from y; the BGRA row must hold at least that many whole pixels.
  require(bgra.size() / 4 >= y.size(), "source row too short");
  detail::row_kernels(isa).luma(bgra.data(), y.data(), y.size());
}

void chroma_row(Isa isa, std::span<const std::uint8_t> bgra, std::size_t width, int step,
                std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  require(step == 1 || step == 2, "chroma step must be 1 or 2");
  // Step 2 samples every second pixel, rounding up: width 7 gives 4 U and 4 V values.
  const std::size_t count = step == 1 ? width : (width + 1) / 2;
  require(bgra.size() / 4 >= width, "source row too short");
  require(u.size() >= count && v.size() >= count, "chroma row too short");
  detail::row_kernels(isa).chroma(bgra.data(), width, step, u.data(), v.data());
}

void luma_chroma_row(Isa isa, std::span<const std::uint8_t> bgra, std::span<std::uint8_t> y,
                     std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  const std::size_t width = y.size();
  require(bgra.size() / 4 >= width, "source row too short");
  // Full-resolution chroma: U and V need as many samples as Y.
  require(u.size() >= width && v.size() >= width, "chroma row too short");
  detail::row_kernels(isa).luma_chroma(bgra.data(), y.data(), u.data(), v.data(), width);
}

void output_row(Isa isa, std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                std::span<const std::uint8_t> v, bool upsample, std::span<std::uint8_t> out) {
  const std::size_t width = out.size() / 4;
  require(!upsample || width % 2 == 0, "dimensions must be even");
  // Upsampling reads one chroma sample per two pixels: a 32-byte row is 8 pixels and needs 4.
  const std::size_t chroma = upsample ? width / 2 : width;
  require(y.size() >= width, "luma row too short");
  require(u.size() >= chroma && v.size() >= chroma, "chroma row too short");
  detail::row_kernels(isa).output(y.data(), u.data(), v.data(), upsample, out.data(), width);
}

}  // namespace ovrin::sw
