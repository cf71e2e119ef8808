#pragma once
// Fixed-point BT.709 row kernels (13-bit coefficients from ovrin-proto/bt709.hpp).
//
// Each kernel has a portable and an AVX2 implementation with identical results; the
// drivers pick one per call (by default the best the processor offers, decided once).
// Buffers too short for the row stop the program.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovrin::sw {

enum class Isa { Portable, Avx2 };

[[nodiscard]] bool isa_available(Isa isa);
// Avx2 when the processor has it, else Portable.
[[nodiscard]] Isa best_isa();
[[nodiscard]] const char* isa_name(Isa isa);

// One BGRA row in, one Y row out; the width is y.size().
void luma_row(Isa isa, std::span<const std::uint8_t> bgra, std::span<std::uint8_t> y);

// One BGRA row of `width` pixels in, one U and one V row out. Step 1 gives every pixel its
// own chroma (u and v of `width` samples); step 2 reads every second pixel from the first
// ((width + 1) / 2 samples), the top-left pixel of each 2x2 block.
void chroma_row(Isa isa, std::span<const std::uint8_t> bgra, std::size_t width, int step,
                std::span<std::uint8_t> u, std::span<std::uint8_t> v);

// One BGRA row in, one Y, U and V row out, every pixel with its own chroma: the same bytes
// as luma_row and chroma_row with step 1, in one pass. The width is y.size().
void luma_chroma_row(Isa isa, std::span<const std::uint8_t> bgra, std::span<std::uint8_t> y,
                     std::span<std::uint8_t> u, std::span<std::uint8_t> v);

// One Y, U and V row in, one tightly packed BGRA row (alpha 255) out; the width is
// out.size() / 4. With `upsample` each chroma sample serves two pixels and the width must
// be even.
void output_row(Isa isa, std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                std::span<const std::uint8_t> v, bool upsample, std::span<std::uint8_t> out);

}  // namespace ovrin::sw
