/*
 * Checks that a VA-API encoder surface can be created and exported on the given render node. It
 * opens the GPU context and skips with a message, returning success, when H.264 encode is
 * unavailable. Otherwise it creates and exports a width x height surface, prints its modifier,
 * object count, object sizes and plane layout, and then returns the no-GPU-encode-pipeline error.
 */
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <ovrin-va/surface.hpp>

#include "capture_checks.hpp"
#include "gpu.hpp"

namespace ovrin::probe {
namespace {

// Prints each plane as (object, offset, pitch); for example, two planes in object 0 print as "[(0,
// 0, 1920), (0, 2088960, 1920)]".
std::string planes_text(const std::vector<ovrin::va::PlaneLayout>& planes) {
  std::string out = "[";
  for (std::size_t i = 0; i < planes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {}, {})", planes[i].object, planes[i].offset, planes[i].pitch);
  }
  return out + "]";
}

}  // namespace

ProbeResult<void> check_surfaces(const std::filesystem::path& render_node, std::uint32_t width,
                                 std::uint32_t height) {
  auto context = open_gpu_context(render_node);
  if (!context) return tl::unexpected(std::move(context.error()));
  const auto& gpu = **context;
  // When va_caps is absent, default Caps are passed in, so can_encode alone decides whether the
  // check is skipped.
  if (auto encode = ovrin::va::can_encode(gpu.va_caps.value_or(ovrin::va::Caps{})); !encode) {
    fmt::print(stdout, "  va-api H.264 encode: {}; no VA-API surface to check, skipped\n", encode.error().text());
    return {};
  }
  auto surface = ovrin::va::create_va_surface(gpu.va_display, width, height, ovrin::va::SurfaceUsage::Encoder);
  if (!surface) return fail(surface.error());
  auto exported = ovrin::va::export_va_surface(*surface);
  if (!exported) return fail(exported.error());
  // Even after a successful export, the check ends in the kNoGpuEncodePipeline error with the
  // context "split into the VA surface".
  fmt::print(stdout, "  surface {}x{} exported: modifier {:#x}, {} object(s) of {} bytes, planes {}\n",
             exported->width, exported->height, exported->modifier, exported->fds.size(),
             fmt::format("[{}]", fmt::join(exported->object_sizes, ", ")), planes_text(exported->planes));
  // Writing the surface with the split shader is the GPU encode pipeline's work.
  return tl::unexpected(ProbeError(kNoGpuEncodePipeline).context("split into the VA surface"));
}

}  // namespace ovrin::probe
