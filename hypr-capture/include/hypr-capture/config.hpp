#pragma once
// The capture thread's options.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "hypr-capture/error.hpp"
#include "hypr-capture/mode.hpp"

#include <hypr-wl/target.hpp>

namespace hypr::capture {

// The largest output the thread agrees to capture.
struct CaptureLimit {
  std::uint64_t max_pixels = 0;
  std::uint32_t max_side = 0;
};

// Capture "output {}x{} is past the capture limit of {} a side and {} pixels" when the
// larger side exceeds max_side or the area exceeds max_pixels.
[[nodiscard]] Result<void> check_capture_limit(std::uint32_t width, std::uint32_t height,
                                               const std::optional<CaptureLimit>& limit);

struct CaptureConfig {
  std::optional<CaptureLimit> limit;
  std::string output;       // the wl_output name
  wl::WlTarget target;      // the compositor to connect to
  std::string render_node;  // DRM render node for GBM allocations
  std::size_t buffers = 3;  // buffers in the capture ring
  // Linear dmabufs alone whenever the compositor offers linear for the chosen format.
  bool prefer_linear = true;
  // With prefer_linear, in Auto mode: wl_shm rather than a non-linear dmabuf.
  bool linear_or_shm = true;
  bool cursor = true;  // also capture the pointer cursor
  CaptureMode mode = CaptureMode::Auto;
};

}  // namespace hypr::capture
