#pragma once
// CPU timings of the colour conversions and the Dual420 split and recombine at the stream
// sizes the system meets: the float reference steps the GPU shaders replace, then the
// fused fixed-point kernels of the CPU tier.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ovrin::probe {

// Times `iters` calls of `kernel` (no warm-up) with one clock reading before and one after,
// and prints "  {w}x{h} {label:<28} {ms:6.2} ms/frame  ({fps:.0} fps cap)".
void bench_kernel(std::size_t width, std::size_t height, std::string_view label, std::uint64_t iters,
                  const std::function<void()>& kernel);

// Ten kernels at 1280x720, 1920x1080 and 3840x2160: 33 lines.
void run_bench(std::uint64_t iters);

}  // namespace ovrin::probe
