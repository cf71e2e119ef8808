#pragma once
// The road a picture takes through the server, piece by piece: one captured frame as PNG,
// one captured frame through the whole Dual420 pipeline, and the GPU hand-off alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <hypr-capture/mode.hpp>
#include <hypr-wl/target.hpp>
#include <ovrin-sw/video_tier.hpp>

#include "error.hpp"

namespace ovrin::probe {

struct CaptureSetup {
  hypr::wl::WlTarget target;
  std::filesystem::path render_node;
  hypr::capture::CaptureMode mode = hypr::capture::CaptureMode::Auto;
};

// Captures one frame of the output into `png`; with `cursor`, also waits for a cursor shape.
// "no frame within 5 s" when no frame came.
[[nodiscard]] ProbeResult<void> check_capture(const CaptureSetup& setup, const std::optional<std::string>& output,
                                              const std::filesystem::path& png, bool cursor);

// Captures one frame, encodes and decodes it as Dual420 on the tier and compares the result
// with the float colour reference; "pipeline PSNR too low" below the tier's threshold.
[[nodiscard]] ProbeResult<void> check_pipeline(const CaptureSetup& setup, ovrin::sw::VideoTier tier,
                                               const std::optional<std::string>& output);

// A VA-API surface written by the Vulkan split shader and read back through the driver.
[[nodiscard]] ProbeResult<void> check_surfaces(const std::filesystem::path& render_node, std::uint32_t width,
                                               std::uint32_t height);

}  // namespace ovrin::probe
