#pragma once
// Dual420 split and recombine, the Single420 reduction and 4:2:0 to 4:4:4 repetition.
// The layout rule itself lives in dual420_layout.hpp.
//
// Programming errors stop the program: an odd width or height where the layout needs even
// sides ("dimensions must be even"), a plane shorter than its frame's size implies.

#include "ovrin-proto/frames.hpp"

namespace ovrin::proto {

// Main and aux NV12 pictures of the input's size. Needs even sides.
[[nodiscard]] Nv12Pair split_dual420(const Yuv444Frame& frame);

// Exact inverse of split_dual420; the result has the main picture's size, and the aux
// picture must have the same size. Needs even sides.
[[nodiscard]] Yuv444Frame recombine_dual420(const Nv12Frame& main, const Nv12Frame& aux);
// The same into a frame the caller keeps from picture to picture; it is resized to the
// main picture's size (its buffers are reused when they are large enough).
void recombine_dual420(const Nv12Frame& main, const Nv12Frame& aux, Yuv444Frame& out);

// The main picture of split_dual420 alone: chroma is the top-left sample of each 2x2 block.
// With an odd side the last column or row has no block and its chroma is not carried.
[[nodiscard]] Nv12Frame yuv444_to_single420(const Yuv444Frame& frame);

// Repeats each chroma pair over its 2x2 block. An odd last column or row has no block and
// keeps chroma 0.
[[nodiscard]] Yuv444Frame nv12_to_yuv444(const Nv12Frame& frame);

// The Dual420 split with planar chroma (sequential; ovrin::sw has the row-parallel driver
// that produces the same bytes). Needs even sides.
[[nodiscard]] I420Pair split_yuv444_to_i420_pair(const Yuv444Frame& frame);

// Checks that every plane of `frame` holds the bytes its size implies.
void require_planes(const Yuv444Frame& frame);
void require_planes(const Nv12Frame& frame);
void require_planes(const I420Frame& frame);

}  // namespace ovrin::proto
