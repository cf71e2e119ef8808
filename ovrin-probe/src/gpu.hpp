#pragma once
// Where the probe's GPU paths begin: the GPU context on a render node, and the one report
// of what it offers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <ovrin-va/display.hpp>
#include <ovrin-vk/context.hpp>

#include "error.hpp"

namespace ovrin::probe {

// The context on the render node; its error's text unchanged, under a context naming what
// is missing when the node itself could not be opened (`render_node_missing`).
[[nodiscard]] ProbeResult<ovrin::vk::SharedGpuContext> open_gpu_context(const std::filesystem::path& render_node);

// "no DRM render node under /dev/dri" when `dri_dir` holds no render node at all (the GPU
// tier is absent), else "cannot open the render node PATH" (it is there but broken, or
// another node was named).
[[nodiscard]] std::string render_node_missing(const std::filesystem::path& render_node,
                                              const std::filesystem::path& dri_dir = "/dev/dri");

// The decode hand-off: a 640x368 decoder surface exported and imported into Vulkan, then
// released. The export's DRM format modifier, or the first error's text.
[[nodiscard]] tl::expected<std::uint64_t, std::string> check_surface_import(
    const ovrin::vk::SharedGpuContext& context);

// What the gpu check reports of an opened context.
struct GpuFacts {
  std::string device;  // Vulkan device name
  std::string driver;
  std::string va_vendor;
  std::int32_t va_major = 0;
  std::int32_t va_minor = 0;
  ovrin::va::Caps caps;
  std::optional<ovrin::vk::VkEncoderSummary> vk_encoder;
  // check_surface_import's outcome, when the driver can decode H.264.
  std::optional<tl::expected<std::uint64_t, std::string>> surface_import;
};

[[nodiscard]] GpuFacts gpu_facts(const ovrin::vk::SharedGpuContext& context);

// The device and codec lines and the PASS/FAIL verdicts of the encode and decode paths.
void report_gpu(const GpuFacts& facts);

}  // namespace ovrin::probe
