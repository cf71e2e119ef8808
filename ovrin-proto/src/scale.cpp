#include "ovrin-proto/scale.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ovrin-proto/frames.hpp"
#include "ovrin-proto/precondition.hpp"

namespace ovrin::proto {

std::vector<std::uint8_t> scale_bgra_area(std::span<const std::uint8_t> src,
                                          std::size_t src_width, std::size_t src_height,
                                          std::size_t dst_width, std::size_t dst_height) {
  require(dst_width != 0, "destination width must be non-zero");
  std::vector<std::uint8_t> out(checked_area(dst_width, dst_height) * 4);
  if (dst_height == 0) return out;
  // An empty source has no pixel to average into a non-empty destination.
  require(src_width != 0 && src_height != 0, "source size must be non-zero");
  require(src.size() / 4 >= checked_area(src_width, src_height), "source buffer too short");

  const std::uint64_t sw = src_width;
  const std::uint64_t sh = src_height;
  const std::uint64_t dw = dst_width;
  const std::uint64_t dh = dst_height;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, dh), [&](const auto& rows) {
    for (std::uint64_t y = rows.begin(); y != rows.end(); ++y) {
      const std::uint64_t y0 = y * sh / dh;
      const std::uint64_t y1 = std::max((y + 1) * sh / dh, y0 + 1);
      std::uint8_t* dst = out.data() + y * dw * 4;
      for (std::uint64_t x = 0; x < dw; ++x) {
        const std::uint64_t x0 = x * sw / dw;
        const std::uint64_t x1 = std::max((x + 1) * sw / dw, x0 + 1);
        const std::uint64_t n = (y1 - y0) * (x1 - x0);
        std::uint64_t sum[4] = {0, 0, 0, 0};
        for (std::uint64_t sy = y0; sy < y1; ++sy) {
          const std::uint8_t* row = src.data() + sy * sw * 4;
          for (std::uint64_t sx = x0; sx < x1; ++sx) {
            for (int c = 0; c < 4; ++c) sum[c] += row[sx * 4 + static_cast<std::uint64_t>(c)];
          }
        }
        for (int c = 0; c < 4; ++c) {
          dst[x * 4 + static_cast<std::uint64_t>(c)] =
              static_cast<std::uint8_t>((sum[c] + n / 2) / n);
        }
      }
    }
  });
  return out;
}

}  // namespace ovrin::proto
