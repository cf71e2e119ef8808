/*
 * Enlarges a BGRA picture by repeating each pixel scale times across and each row scale times
 * down. It writes into a buffer taken from the frame pool and splits the work by source row across
 * the worker pool. A scale below 2, a size that would overflow, or a failed allocation each fall
 * back to wrapping the picture's own buffer, unchanged, in the PooledFrame.
 */
#include "upscale.hpp"

#include <cstring>
#include <limits>
#include <new>

namespace ovrin::net {

PooledFrame upscale_bgra_frame(proto::BgraFrame picture, std::uint32_t scale, const std::shared_ptr<FramePool>& pool,
                               sw::WorkerPool& workers) {
  // The lambda moves picture.data out, so it may run once only, on a path that returns straight
  // away.
  const auto hand_over = [&] {
    return PooledFrame(std::move(picture.data), pool, picture.width, picture.height);
  };
  if (scale < 2) return hand_over();
  constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t row_bytes = std::uint64_t{picture.width} * 4;
  const std::uint64_t zoomed_row = row_bytes * scale;
  const std::uint64_t zoomed_width = std::uint64_t{picture.width} * scale;
  const std::uint64_t zoomed_height = std::uint64_t{picture.height} * scale;
  // The zoomed_row bound keeps a row's bytes within four times the largest 32-bit width, and the
  // divide-back test catches a 64-bit overflow of row times height. Example: width 100, height
  // 100, scale 3 gives row_bytes 400, zoomed_row 1200, zoomed_height 300 and bytes 360000.
  if (zoomed_width > u32max || zoomed_height > u32max || zoomed_row > u32max * 4 ||
      zoomed_row * zoomed_height / zoomed_height != zoomed_row) {
    return hand_over();
  }
  const std::uint64_t bytes = zoomed_row * zoomed_height;
  if (bytes > std::numeric_limits<std::size_t>::max()) return hand_over();
  std::vector<std::uint8_t> out;
  try {
    out = pool->take(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return hand_over();
  }
  const std::uint8_t* src = picture.data.data();
  std::uint8_t* dst = out.data();
  workers.for_each(picture.height, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::uint8_t* row = src + y * row_bytes;
      // Source row y owns output rows y*scale through y*scale+scale-1, so no two workers write the
      // same bytes.
      std::uint8_t* band = dst + y * scale * zoomed_row;
      std::uint8_t* first = band;
      for (std::size_t x = 0; x < picture.width; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, row + x * 4, 4);
        if (scale == 2) {  // the common zoom: one 8-byte store a source pixel
          const std::uint64_t pair = pixel | (std::uint64_t{pixel} << 32);
          std::memcpy(first, &pair, 8);
          first += 8;
          continue;
        }
        for (std::uint32_t k = 0; k < scale; ++k, first += 4) std::memcpy(first, &pixel, 4);
      }
      // The band's first row, filled pixel by pixel above, is copied into its remaining scale-1
      // rows.
      for (std::uint32_t k = 1; k < scale; ++k) std::memcpy(band + k * zoomed_row, band, zoomed_row);
    }
  });
  return PooledFrame(std::move(out), pool, static_cast<std::uint32_t>(zoomed_width),
                     static_cast<std::uint32_t>(zoomed_height));
}

}  // namespace ovrin::net
