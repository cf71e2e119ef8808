#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>
#include <string>

#include <fmt/format.h>
#include <ovrin-proto/colour_reference.hpp>
#include <ovrin-proto/dual420.hpp>
#include <ovrin-proto/psnr.hpp>
#include <ovrin-va/surface.hpp>
#include <ovrin-vk/encode_pipeline.hpp>

#include "capture_checks.hpp"
#include "gpu.hpp"
#include "pictures.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

std::string planes_text(const std::vector<ovrin::va::PlaneLayout>& planes) {
  std::string out = "[";
  for (std::size_t i = 0; i < planes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {}, {})", planes[i].object, planes[i].offset, planes[i].pitch);
  }
  return out + "]";
}

constexpr double kThresholdDb = 45.0;

struct PlaneMatch {
  double psnr = 0;
  int max_diff = 0;
};

// PSNR and the largest byte difference over the shorter of the two planes.
PlaneMatch match_planes(std::span<const std::uint8_t> read_back, std::span<const std::uint8_t> reference) {
  const std::size_t length = std::min(read_back.size(), reference.size());
  PlaneMatch match;
  match.psnr = ovrin::proto::psnr(read_back.first(length), reference.first(length));
  for (std::size_t i = 0; i < length; ++i) {
    match.max_diff = std::max(match.max_diff, std::abs(int{read_back[i]} - int{reference[i]}));
  }
  return match;
}

}  // namespace

ProbeResult<void> check_surfaces(const std::filesystem::path& render_node, std::uint32_t width,
                                 std::uint32_t height) {
  auto context = open_gpu_context(render_node);
  if (!context) return tl::unexpected(std::move(context.error()));
  const auto& gpu = **context;
  if (auto encode = ovrin::va::can_encode(gpu.va_caps.value_or(ovrin::va::Caps{})); !encode) {
    fmt::print(stdout, "  va-api H.264 encode: {}; no VA-API surface to check, skipped\n", encode.error().text());
    return {};
  }
  auto surface = ovrin::va::create_va_surface(gpu.va_display, width, height, ovrin::va::SurfaceUsage::Encoder);
  if (!surface) return fail(surface.error());
  auto exported = ovrin::va::export_va_surface(*surface);
  if (!exported) return fail(exported.error());
  fmt::print(stdout, "  surface {}x{} exported: modifier {:#x}, {} object(s) of {} bytes, planes {}\n",
             exported->width, exported->height, exported->modifier, exported->fds.size(),
             fmt::format("[{}]", fmt::join(exported->object_sizes, ", ")), planes_text(exported->planes));
  const std::vector<std::uint8_t> picture = stripe_frame(width, height, 0);
  auto path = ovrin::vk::split_into_va_surface(*context, *exported, picture, width, height);
  if (!path) return tl::unexpected(ProbeError(path.error().message()).context("split into the VA surface"));
  fmt::print(stdout, "  split path: {}\n", *path == ovrin::vk::SplitPath::Storage ? "Storage" : "Copy");
  if (auto synced = ovrin::va::sync_va_surface(*surface); !synced) return fail(synced.error());
  auto planes = ovrin::va::read_back_va_surface(*surface);
  if (!planes) return fail(planes.error());

  const auto reference = ovrin::proto::yuv444_to_single420(ovrin::proto::bgra_to_yuv444_reference(
      picture, static_cast<std::size_t>(width) * 4, width, height));
  const PlaneMatch y = match_planes(planes->luma, reference.y);
  const PlaneMatch uv = match_planes(planes->chroma, reference.uv);
  fmt::print(stdout, "  Y psnr {:.1f} dB (max diff {}), UV psnr {:.1f} dB (max diff {})\n", y.psnr, y.max_diff,
             uv.psnr, uv.max_diff);
  report_result(y.psnr > kThresholdDb && uv.psnr > kThresholdDb, "Vulkan split shader output read back through VA-API");
  return {};
}

}  // namespace ovrin::probe
