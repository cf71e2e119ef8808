#pragma once
// The CPU tier's colour conversions: BGRA to 4:2:0 or 4:4:4 and back, in 13-bit fixed
// point (BT.709 limited range), rows run in parallel on a WorkerPool.
//
// Chroma of a 4:2:0 picture is the top-left pixel of each 2x2 block (the sample Dual420's
// main picture and Single420 carry); 4:2:0 to BGRA repeats each sample over its block.
// Results are independent of the pool's thread count and of the instruction set.
//
// Programming errors stop the program: an odd width or height where 4:2:0 needs even sides
// ("dimensions must be even"), a width of 0, a buffer too short for its rows. A height of 0
// gives empty output.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ovrin-proto/frames.hpp"
#include "ovrin-sw/i420_planes.hpp"
#include "ovrin-sw/kernels.hpp"
#include "ovrin-sw/pool.hpp"

namespace ovrin::sw {

using ovrin::proto::I420Frame;
using ovrin::proto::I420Pair;
using ovrin::proto::Yuv444Frame;

// Where and how a conversion runs. Defaults: the shared pool, the best instruction set.
struct Exec {
  WorkerPool* pool = nullptr;
  Isa isa = best_isa();
};

// `bgra` holds `height` rows of `width` pixels, row k starting at byte k x `stride`
// (stride >= width x 4); alpha is ignored.
[[nodiscard]] I420Frame bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t stride,
                                     std::size_t width, std::size_t height, Exec exec = {});
[[nodiscard]] Yuv444Frame bgra_to_yuv444(std::span<const std::uint8_t> bgra, std::size_t stride,
                                         std::size_t width, std::size_t height, Exec exec = {});

// The Dual420 split with planar chroma, row-parallel; same bytes as the sequential
// ovrin::proto::split_yuv444_to_i420_pair. `exec` has no default so that an unqualified
// call with the frame alone is not ambiguous with that one (found by argument lookup).
[[nodiscard]] I420Pair split_yuv444_to_i420_pair(const Yuv444Frame& frame, Exec exec);

// Planes as a decoder returns them, each with its own row stride; chroma rows hold
// width / 2 samples. Bytes beyond each row are ignored. Returns tightly packed BGRA.
[[nodiscard]] std::vector<std::uint8_t> i420_to_bgra(std::span<const std::uint8_t> y,
                                                     std::size_t y_stride,
                                                     std::span<const std::uint8_t> u,
                                                     std::size_t u_stride,
                                                     std::span<const std::uint8_t> v,
                                                     std::size_t v_stride, std::size_t width,
                                                     std::size_t height, Exec exec = {});
[[nodiscard]] std::vector<std::uint8_t> i420_to_bgra(const I420Frame& frame, Exec exec = {});

[[nodiscard]] std::vector<std::uint8_t> yuv444_to_bgra(const Yuv444Frame& frame, Exec exec = {});

// The same conversions into outputs the caller keeps from frame to frame (no allocation).
// An output frame must have been built for the same width and height, a BGRA output must
// hold at least width x height x 4 bytes; otherwise the program stops.
void bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width,
                  std::size_t height, I420Frame& out, Exec exec = {});
void bgra_to_yuv444(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width,
                    std::size_t height, Yuv444Frame& out, Exec exec = {});
void split_yuv444_to_i420_pair(const Yuv444Frame& frame, I420Pair& out, Exec exec = {});
void i420_to_bgra(std::span<const std::uint8_t> y, std::size_t y_stride,
                  std::span<const std::uint8_t> u, std::size_t u_stride,
                  std::span<const std::uint8_t> v, std::size_t v_stride, std::size_t width,
                  std::size_t height, std::span<std::uint8_t> out, Exec exec = {});
void yuv444_to_bgra(const Yuv444Frame& frame, std::span<std::uint8_t> out, Exec exec = {});

// One pass from BGRA straight to Dual420's main and aux pictures: the same bytes as
// bgra_to_yuv444 followed by split_yuv444_to_i420_pair, without the 4:4:4 picture between
// them. Needs even sides; `out` is built for the same size.
void bgra_to_i420_pair(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width,
                       std::size_t height, I420Pair& out, Exec exec = {});

// One pass from Dual420's decoded main and aux pictures (their top-left width x height,
// each plane read at its own stride) to tightly packed BGRA: the same bytes as
// ovrin::proto::recombine_dual420 of the two pictures followed by yuv444_to_bgra, without
// the pictures between them. Needs even sides; both pictures must cover the size.
void dual420_to_bgra(const I420Planes& main, const I420Planes& aux, std::size_t width, std::size_t height,
                     std::span<std::uint8_t> out, Exec exec = {});

}  // namespace ovrin::sw
