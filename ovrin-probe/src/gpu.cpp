#include "gpu.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <ovrin-va/surface.hpp>
#include <ovrin-vk/image.hpp>

#include "report.hpp"

namespace ovrin::probe {

ProbeResult<ovrin::vk::SharedGpuContext> open_gpu_context(const std::filesystem::path& render_node) {
  auto context = ovrin::vk::open_gpu_context(render_node.string());
  if (!context) return fail(context.error().message());
  return std::move(*context);
}

tl::expected<std::uint64_t, std::string> check_surface_import(const ovrin::vk::SharedGpuContext& context) {
  auto surface = ovrin::va::create_va_surface(context->va_display, 640, 368, ovrin::va::SurfaceUsage::Decoder);
  if (!surface) return tl::unexpected(surface.error().text());
  auto exported = ovrin::va::export_va_surface(*surface);
  if (!exported) return tl::unexpected(exported.error().text());
  // The import is released here, then the export's descriptors, then the surface.
  if (auto image = ovrin::vk::import_decoded_surface(context, *exported); !image) {
    return tl::unexpected(image.error().message());
  }
  return exported->modifier;
}

GpuFacts gpu_facts(const ovrin::vk::SharedGpuContext& shared) {
  const auto& context = *shared;
  GpuFacts facts;
  facts.device = context.name;
  facts.driver = context.driver;
  if (context.va_display) {
    facts.va_vendor = context.va_display->vendor;
    facts.va_major = context.va_display->major;
    facts.va_minor = context.va_display->minor;
  }
  facts.caps = context.va_caps.value_or(ovrin::va::Caps{});
  facts.vk_encoder = ovrin::vk::describe_vk_encoder(context);
  if (ovrin::vk::gpu_can_decode(context)) facts.surface_import = check_surface_import(shared);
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
