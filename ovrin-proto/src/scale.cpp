#include "ovrin-proto/scale.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ovrin-proto/frames.hpp"
#include "ovrin-proto/precondition.hpp"

namespace ovrin::proto {
namespace {

// The source pixels [first, last) that one destination pixel covers along one side.
struct Cover {
  std::uint64_t first;
  std::uint64_t last;
};

// Worked out once per side: the divisions they need would otherwise be done again for
// every pixel.
std::vector<Cover> covers(std::uint64_t source, std::uint64_t destination) {
  std::vector<Cover> out(destination);
  for (std::uint64_t i = 0; i < destination; ++i) {
    const std::uint64_t first = i * source / destination;
    out[i] = Cover{first, std::max((i + 1) * source / destination, first + 1)};
  }
  return out;
}

// (sum + n / 2) / n, exactly, by a multiplication: the estimate from the reciprocal is at
// most one off while the numerator stays below 2^53, and one step corrects it.
std::uint8_t rounded_mean(std::uint64_t sum, std::uint64_t n, double reciprocal) {
  const std::uint64_t numerator = sum + n / 2;
  auto quotient = static_cast<std::uint64_t>(static_cast<double>(numerator) * reciprocal);
  if (quotient * n > numerator) {
    --quotient;
  } else if ((quotient + 1) * n <= numerator) {
    ++quotient;
  }
  return static_cast<std::uint8_t>(quotient);
}

}  // namespace

std::vector<std::uint8_t> scale_bgra_area(std::span<const std::uint8_t> src,
                                          std::size_t src_width, std::size_t src_height,
                                          std::size_t dst_width, std::size_t dst_height) {
  return scale_bgra_area(src, src_width * 4, src_width, src_height, dst_width, dst_height);
}

std::vector<std::uint8_t> scale_bgra_area(std::span<const std::uint8_t> src, std::size_t src_stride,
                                          std::size_t src_width, std::size_t src_height,
                                          std::size_t dst_width, std::size_t dst_height) {
  require(dst_width != 0, "destination width must be non-zero");
  std::vector<std::uint8_t> out(checked_area(dst_width, dst_height) * 4);
  if (dst_height == 0) return out;
  // An empty source has no pixel to average into a non-empty destination.
  require(src_width != 0 && src_height != 0, "source size must be non-zero");
  require(src_stride / 4 >= src_width, "source stride shorter than a row");
  require(src.size() >= checked_area(src_stride, src_height - 1) + checked_area(src_width, 4),
          "source buffer too short");

  const std::uint64_t sw = src_width;
  const std::uint64_t dw = dst_width;
  const auto columns = covers(sw, dw);
  const auto rows_covered = covers(src_height, dst_height);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, dst_height), [&](const auto& rows) {
    for (std::uint64_t y = rows.begin(); y != rows.end(); ++y) {
      const auto [y0, y1] = rows_covered[y];
      std::uint8_t* dst = out.data() + y * dw * 4;
      // Spans along a side differ by at most one pixel: the last divisor is nearly
      // always the next one's too.
      std::uint64_t last_n = 0;
      double reciprocal = 0.0;
      for (std::uint64_t x = 0; x < dw; ++x) {
        const auto [x0, x1] = columns[x];
        const std::uint64_t n = (y1 - y0) * (x1 - x0);
        if (n != last_n) {
          last_n = n;
          reciprocal = 1.0 / static_cast<double>(n);
        }
        std::uint64_t sum[4] = {0, 0, 0, 0};
        for (std::uint64_t sy = y0; sy < y1; ++sy) {
          const std::uint8_t* row = src.data() + sy * src_stride;
          for (std::uint64_t sx = x0; sx < x1; ++sx) {
            for (int c = 0; c < 4; ++c) sum[c] += row[sx * 4 + static_cast<std::uint64_t>(c)];
          }
        }
        for (int c = 0; c < 4; ++c) dst[x * 4 + static_cast<std::uint64_t>(c)] = rounded_mean(sum[c], n, reciprocal);
      }
    }
  });
  return out;
}

}  // namespace ovrin::proto
