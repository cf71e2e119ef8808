/*
 * Wraps the GPU library's context opening and surface-import check in the probe's error types,
 * then gathers what an opened context offers into GpuFacts and prints it. gpu_facts reads the
 * context once and runs the surface-import check only when the driver can decode. report_gpu works
 * only from those facts, so the two can be called apart. A failed open is explained through
 * render_node_missing, which looks at the DRI directory to tell an absent GPU from a node that
 * would not open.
 */
#include "gpu.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <ovrin-vk/decode_pipeline.hpp>

#include "report.hpp"

namespace ovrin::probe {

ProbeResult<ovrin::vk::SharedGpuContext> open_gpu_context(const std::filesystem::path& render_node) {
  auto context = ovrin::vk::open_gpu_context(render_node.string());
  if (context) return std::move(*context);
  ProbeError error(context.error().message());
  const auto* va_error = context.error().va_error();
  // Only a VA error of the I/O kind gets the render_node_missing context, computed against the
  // default /dev/dri; any other failure passes through with the library's message alone.
  if (va_error != nullptr && va_error->as<ovrin::va::VaError::Io>() != nullptr) {
    return tl::unexpected(std::move(error).context(render_node_missing(render_node)));
  }
  return tl::unexpected(std::move(error));
}

std::string render_node_missing(const std::filesystem::path& render_node, const std::filesystem::path& dri_dir) {
  std::error_code ec;
  // A directory that cannot be listed, or that fails partway, ends the loop through `ec` and reads
  // as holding no render node. Any entry whose name begins "renderD" counts, whether or not it is
  // the node that was named.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) {
      return fmt::format("cannot open the render node {}", render_node.string());
    }
  }
  return fmt::format("no DRM render node under {}", dri_dir.string());
}

tl::expected<std::uint64_t, std::string> check_surface_import(const ovrin::vk::SharedGpuContext& context) {
  auto modifier = ovrin::vk::check_surface_import(context);
  if (modifier) return *modifier;
  // VA-API's own words for its refusals, as the other VA lines of the report give them.
  const auto* va_error = modifier.error().va_error();
  // With no VA error beneath it, the check's general message is used instead.
  return tl::unexpected(va_error != nullptr ? std::string(va_error->text()) : modifier.error().message());
}

GpuFacts gpu_facts(const ovrin::vk::SharedGpuContext& shared) {
  const auto& context = *shared;
  GpuFacts facts;
  facts.device = context.name;
  facts.driver = context.driver;
  // Without a VA display the vendor stays empty and the version 0.0, which report_gpu still prints
  // on its va-api line.
  if (context.va_display) {
    facts.va_vendor = context.va_display->vendor;
    facts.va_major = context.va_display->major;
    facts.va_minor = context.va_display->minor;
  }
  // Missing VA capabilities become a default-constructed Caps, so nothing later checks for their
  // absence.
  facts.caps = context.va_caps.value_or(ovrin::va::Caps{});
  facts.vk_encoder = ovrin::vk::describe_vk_encoder(context);
  // surface_import stays empty when the driver cannot decode H.264, and report_gpu then prints no
  // import line at all.
  if (ovrin::vk::gpu_can_decode(context)) facts.surface_import = probe::check_surface_import(shared);
  return facts;
}

void report_gpu(const GpuFacts& facts) {
  fmt::print(stdout, "  vulkan: {} ({})\n", facts.device, facts.driver);
  fmt::print(stdout, "  va-api: {} (libva {}.{})\n", facts.va_vendor, facts.va_major, facts.va_minor);
  const auto& caps = facts.caps;
  if (caps.encode_entrypoint) {
    fmt::print(stdout, "  H.264 encode: entrypoint {}, rate control {}, packed headers {:#x}, maximum {}x{}\n",
               ovrin::va::entrypoint_name(*caps.encode_entrypoint),
               fmt::join(ovrin::va::rate_control_names(caps.rate_control), "|"), caps.packed_headers, caps.max_width,
               caps.max_height);
  }

  const auto va_encode = ovrin::va::can_encode(caps);
  const auto& vk_encoder = facts.vk_encoder;
  // Encode verdicts: working VA-API passes, and a Vulkan encoder beside it gets only an
  // informational line. A VA refusal with a Vulkan encoder present is informational here and the
  // Vulkan encoder passes below. Neither one gives two failures, this one and the CPU-tier line.
  if (va_encode) {
    report_result(true, "VA-API H.264 encode");
  } else if (vk_encoder) {
    fmt::print(stdout, "  va-api H.264 encode: {}; Vulkan Video encodes instead\n", va_encode.error().text());
  } else {
    report_result(false, fmt::format("VA-API H.264 encode: {}", va_encode.error().text()));
  }
  if (!vk_encoder && !va_encode) {
    report_result(false,
                  "Vulkan Video H.264 encode: no encoder (no VK_KHR_video_encode_h264 H.264 profile, or "
                  "OVRIN_VK_ENCODE=0); the CPU tier will be used");
  } else if (vk_encoder && va_encode) {
    fmt::print(stdout, "  vulkan video: H.264 encode also available (maximum {}x{}), unused while VA-API encodes\n",
               vk_encoder->max_width, vk_encoder->max_height);
  } else if (vk_encoder) {
    report_result(true, fmt::format("Vulkan Video H.264 encode: maximum {}x{}, {} encode queue(s), {} {}",
                                    vk_encoder->max_width, vk_encoder->max_height, vk_encoder->queues,
                                    vk_encoder->name, vk_encoder->version));
  }

  const auto va_decode = ovrin::va::can_decode(caps);
  report_result(bool(va_decode),
                va_decode ? std::string("VA-API H.264 decode")
                          : fmt::format("VA-API H.264 decode: {}", va_decode.error().text()));
  if (const auto& import = facts.surface_import) {
    report_result(bool(*import),
                  *import ? fmt::format("Vulkan imports the decoder's NV12 surface (modifier {:#x})", **import)
                          : fmt::format("decoder NV12 import: {}; the GPU decode tier is unavailable", import->error()));
  }
}

}  // namespace ovrin::probe
