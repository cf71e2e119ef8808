#include "hypr-capture/config.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace hypr::capture {

Result<void> check_capture_limit(std::uint32_t width, std::uint32_t height,
                                 const std::optional<CaptureLimit>& limit) {
  if (!limit) return {};
  const bool past = std::max(width, height) > limit->max_side ||
                    std::uint64_t{width} * height > limit->max_pixels;
  if (!past) return {};
  return tl::unexpected(Error::capture(fmt::format("output {}x{} is past the capture limit of {} a side and {} pixels",
                                                   width, height, limit->max_side, limit->max_pixels)));
}

}  // namespace hypr::capture
