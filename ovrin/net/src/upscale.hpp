#pragma once
// Enlarging a CPU picture by an integer zoom (pixel repetition) into a pooled buffer.

#include <cstdint>
#include <memory>

#include <ovrin-proto/frames.hpp>
#include <ovrin-sw/pool.hpp>

#include "ovrin-net/frame_pool.hpp"

namespace ovrin::net {

// Zoomed pixel (x, y) = source pixel (x / scale, y / scale). Below 2, or when the sizes
// would overflow or the buffer cannot be had, the picture's own buffer is handed over.
// The bands (one per source row) run on `workers`.
[[nodiscard]] PooledFrame upscale_bgra_frame(proto::BgraFrame picture, std::uint32_t scale,
                                             const std::shared_ptr<FramePool>& pool, sw::WorkerPool& workers);

}  // namespace ovrin::net
