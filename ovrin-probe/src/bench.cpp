/*
 * Times colour conversion kernels at three frame sizes and prints milliseconds per frame and the
 * frame rate that time allows. For each size it builds a synthetic BGRA picture and derives from
 * it the 4:4:4 frame, the dual NV12 pair and an I420 frame that the kernels take as input. Each
 * kernel is then run `iters` times through `bench_kernel`. The `proto` reference kernels return
 * new frames, which `consume` keeps alive. The fused `sw` kernels write into outputs captured in
 * mutable lambdas and reused on every iteration.
 */
#include "bench.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <ovrin-proto/colour_reference.hpp>
#include <ovrin-proto/dual420.hpp>
#include <ovrin-sw/convert.hpp>

namespace ovrin::probe {
namespace {

// Width and height pairs, run in this order.
constexpr std::array<std::pair<std::size_t, std::size_t>, 3> BENCH_SIZES = {{{1280, 720}, {1920, 1080}, {3840, 2160}}};

// Pixel i: blue i, green i / 8, red i / 64 (each mod 256), alpha 255.
std::vector<std::uint8_t> bench_picture(std::size_t width, std::size_t height) {
  // Four bytes per pixel in B, G, R, A order. For example, pixel 1000 gets blue 232, green 125,
  // red 15 and alpha 255.
  std::vector<std::uint8_t> out(width * height * 4);
  for (std::size_t i = 0; i < width * height; ++i) {
    const auto v = static_cast<std::uint32_t>(i);
    out[i * 4] = static_cast<std::uint8_t>(v);
    out[i * 4 + 1] = static_cast<std::uint8_t>(v / 8);
    out[i * 4 + 2] = static_cast<std::uint8_t>(v / 64);
    out[i * 4 + 3] = 255;
  }
  return out;
}

// Keeps a result alive to the end of the call so the conversion is not optimised away.
template <class T>
void consume(T&& result) {
  // An empty asm with the result's address as input and a memory clobber makes the compiler assume
  // the result is read.
  asm volatile("" : : "g"(&result) : "memory");
}

}  // namespace

void bench_kernel(std::size_t width, std::size_t height, std::string_view label, std::uint64_t iters,
                  const std::function<void()>& kernel) {
  const auto start = std::chrono::steady_clock::now();
  // Each call goes through `std::function`, so its call overhead is part of every timing.
  for (std::uint64_t i = 0; i < iters; ++i) kernel();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, 0.5 s over 100 iterations gives 5 ms per frame and a 200 fps cap.
  const double ms = seconds * 1000.0 / static_cast<double>(iters);
  // The 0.001 ms floor keeps the division finite when a kernel rounds to no time at all.
  const double fps = 1000.0 / std::fmax(ms, 0.001);
  // The label is left-aligned in 28 columns so the timings line up.
  fmt::print(stdout, "  {}x{} {:<28} {:6.2f} ms/frame  ({:.0f} fps cap)\n", width, height, label, ms, fps);
}

void run_bench(std::uint64_t iters) {
  namespace proto = ovrin::proto;
  namespace sw = ovrin::sw;
  for (const auto& [w, h] : BENCH_SIZES) {
    // Each kernel gets its own copies of its inputs, made before its timing starts.
    const auto picture = bench_picture(w, h);
    const auto yuv = proto::bgra_to_yuv444_reference(picture, w * 4, w, h);
    const auto pair = proto::split_dual420(yuv);
    // `w` and `h` are captured by reference here and passed on with `iters` to each kernel.
    auto run = [&](std::string_view label, auto kernel) { bench_kernel(w, h, label, iters, kernel); };

    run("bgra->yuv444 (server)",
        [p = picture, w = w, h = h] { consume(proto::bgra_to_yuv444_reference(p, w * 4, w, h)); });
    run("split 4:4:4->2xNV12 (server)", [f = yuv] { consume(proto::split_dual420(f)); });
    run("subsample 4:4:4->NV12 (single)", [f = yuv] { consume(proto::yuv444_to_single420(f)); });
    run("recombine 2xNV12->444 (client)", [m = pair.main, a = pair.aux] { consume(proto::recombine_dual420(m, a)); });
    run("upsample NV12->444 (single)", [m = pair.main] { consume(proto::nv12_to_yuv444(m)); });
    run("yuv444->bgra (client)", [f = yuv] { consume(proto::yuv444_to_bgra_reference(f)); });

    fmt::print(stdout, "  fused fixed-point kernels (ovrin-sw):\n");
    // These write into outputs the kernel owns, made before its timing starts, as the
    // server's and the client's frame loops do.
    run("bgra->i420 (server single)", [p = picture, w = w, h = h, out = proto::I420Frame(w, h)]() mutable {
      sw::bgra_to_i420(p, w * 4, w, h, out);
    });
    run("bgra->444->2xi420 (server dual)",
        [p = picture, w = w, h = h, yuv444 = proto::Yuv444Frame(w, h),
         out = proto::I420Pair{proto::I420Frame(w, h), proto::I420Frame(w, h)}]() mutable {
          sw::bgra_to_yuv444(p, w * 4, w, h, yuv444);
          // The 4:4:4 buffer is also owned by the lambda, so both steps of the dual path run in
          // one timed call.
          sw::split_yuv444_to_i420_pair(yuv444, out);
        });
    // The I420 input comes from the fused kernel itself, built outside the timing.
    const auto i420 = sw::bgra_to_i420(picture, w * 4, w, h);
    run("i420->bgra (client single)", [f = i420, w = w, h = h, out = std::vector<std::uint8_t>(w * h * 4)]() mutable {
      // The chroma planes are half the width, so their stride is `w / 2`; every size here has an
      // even width.
      sw::i420_to_bgra(f.y, w, f.u, w / 2, f.v, w / 2, w, h, out);
    });
    run("yuv444->bgra (client dual)", [f = yuv, out = std::vector<std::uint8_t>(w * h * 4)]() mutable {
      sw::yuv444_to_bgra(f, out);
    });
  }
}

}  // namespace ovrin::probe
