/*
 * Checks the stream sizes announced by the server, bounds the output zoom, and chooses between the
 * GPU and CPU decoding pipelines. A GPU context is returned only if every check passes; each
 * failure logs a reason and returns null, which means the CPU pipeline. create_frame_decoder falls
 * back to the CPU decoder when the GPU decoder cannot be made. Its FrameDecoder holds exactly one
 * decoder, with the other left null.
 */
#include "decode_tier.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <hypr-capture/render_node.hpp>
#include <ovrin-sw/cpu_decoder.hpp>

#include "log_targets.hpp"

namespace ovrin::net {
namespace {

using ovrin::log::kv;

constexpr std::uint32_t kMaxSide = 4096;
constexpr std::uint64_t kMaxZoomedArea = 33177600;  // 7680 x 4320
constexpr std::uint32_t kMaxZoomedSide = 8192;

bool stream_size_ok(std::uint32_t width, std::uint32_t height) {
  // Both sides must be even and between 1 and 4096; for example, 1920x1080 passes and 1921x1080
  // fails.
  return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide && width % 2 == 0 && height % 2 == 0;
}

SessionError stream_size_error(std::uint32_t width, std::uint32_t height) {
  return SessionError::message(fmt::format(
      "invalid stream dimensions {}x{}; expected even dimensions within 4096x4096 decoder limit", width, height));
}

class CpuPictureDecoder final : public PictureDecoder {
 public:
  explicit CpuPictureDecoder(sw::CpuDecoder decoder) : decoder_(std::move(decoder)) {}
  sw::Result<std::optional<proto::BgraFrame>> decode(std::span<const std::uint8_t> main,
                                                     std::optional<std::span<const std::uint8_t>> aux,
                                                     std::vector<std::uint8_t>& spare) override {
    return sw::decode_cpu_frame(decoder_, main, aux, spare);
  }
  sw::Result<std::optional<proto::BgraFrame>> flush(std::vector<std::uint8_t>& spare) override {
    return sw::flush_cpu_decoder(decoder_, spare);
  }
  [[nodiscard]] std::uint32_t held() const override { return decoder_.pending; }

 private:
  sw::CpuDecoder decoder_;
};

// Builds the floor of the square root one bit at a time, from bit 30 down. For n = 10: 2 is kept,
// since 4 ≤ 10, and 1 is rejected, since 9 ≤ 10 but adding it makes 3, and 3 is kept; the result
// is 3.
std::uint32_t isqrt(std::uint64_t n) {
  std::uint64_t r = 0;
  for (std::uint64_t bit = std::uint64_t{1} << 30; bit > 0; bit >>= 1) {
    if ((r + bit) * (r + bit) <= n) r += bit;
  }
  return static_cast<std::uint32_t>(r);
}

}  // namespace

tl::expected<StreamGeometry, SessionError> check_stream_geometry(const proto::ServerMsg::StreamConfig& c) {
  if (!stream_size_ok(c.width, c.height)) return tl::unexpected(stream_size_error(c.width, c.height));
  const bool view_in_range = c.view_width >= 1 && c.view_width <= kMaxSide && c.view_height >= 1 &&
                             c.view_height <= kMaxSide;
  // Each view side must be at least half the stream side; a 1920-wide stream needs a view width of
  // at least 960.
  if (!view_in_range || std::uint64_t{c.view_width} * 2 < c.width || std::uint64_t{c.view_height} * 2 < c.height) {
    return tl::unexpected(SessionError::message(
        fmt::format("invalid view {}x{} for a {}x{} stream", c.view_width, c.view_height, c.width, c.height)));
  }
  return StreamGeometry{c.width, c.height, c.scale_milli, c.view_width, c.view_height, c.fps_cap, c.chroma};
}

std::uint32_t clamp_output_zoom(std::uint32_t requested, std::uint32_t width, std::uint32_t height) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  const std::uint64_t area = std::uint64_t{width} * height;
  // For 1920x1080, the area is 2073600 and 33177600 / 2073600 = 16, so area_zoom is 4. side_zoom
  // is min(8192/1920, 8192/1080) = min(4, 7) = 4, so the limit is 4.
  const std::uint32_t area_zoom = area > kMaxZoomedArea ? 0 : isqrt(kMaxZoomedArea / area);
  const std::uint32_t side_zoom = std::min(kMaxZoomedSide / width, kMaxZoomedSide / height);
  const std::uint32_t limit = std::max(1u, std::min(area_zoom, side_zoom));
  // A request of 0 becomes 1, and a request above the limit is cut to it; with the limit of 4
  // above, 6 gives 4.
  return requested == 0 ? 1 : std::min(requested, limit);
}

vk::SharedGpuContext choose_decode_context(proto::VideoTier video, const std::optional<std::string>& no_gpu_import,
                                           const GpuTier& tier) {
  if (video == proto::VideoTier::Cpu) {
    log_net.info("using the CPU video pipeline as requested");
    return nullptr;
  }
  if (no_gpu_import) {
    log_net.warn("no usable GPU; falling back to the CPU pipeline", kv("error", *no_gpu_import));
    return nullptr;
  }
  // A render node is picked first, and its path selects the device the GPU context opens on.
  const auto node = hypr::capture::choose_render_node(std::nullopt, hypr::wl::WlTarget{});
  auto context = tier.open_context(node.string());
  if (!context) {
    log_net.warn("no usable GPU; falling back to the CPU pipeline", kv("error", context.error().message()));
    return nullptr;
  }
  const vk::SharedGpuContext& gpu = *context;
  if (!tier.can_decode(*gpu)) {
    log_net.warn("no VA-API H.264 decoder; falling back to the CPU pipeline", kv("gpu", gpu->name));
    return nullptr;
  }
  if (auto imported = tier.check_surface_import(gpu); !imported) {
    log_net.warn("Vulkan cannot import the decoder's pictures; falling back to the CPU pipeline", kv("gpu", gpu->name),
                 kv("error", imported.error().message()));
    return nullptr;
  }
  return gpu;
}

std::string decode_error_text(const DecodeError& error) {
  struct Text {
    std::string operator()(const sw::CpuCodecError& cpu) const { return cpu.text(); }
    std::string operator()(const vk::Error& gpu) const { return gpu.message(); }
  };
  return std::visit(Text{}, error);
}

tl::expected<FrameDecoder, SessionError> create_frame_decoder(const vk::SharedGpuContext& gpu, const GpuTier& tier,
                                                             proto::ChromaMode chroma, std::uint32_t width,
                                                             std::uint32_t height) {
  if (!stream_size_ok(width, height)) return tl::unexpected(stream_size_error(width, height));
  const bool dual = chroma != proto::ChromaMode::Single420;
  // A null context skips straight to the CPU decoder.
  if (gpu) {
    auto decoder = tier.new_decoder(gpu, dual, width, height);
    if (decoder) return FrameDecoder{nullptr, std::move(*decoder)};
    log_net.warn("cannot create the GPU decoder; falling back to the CPU pipeline",
                 kv("error", decoder.error().message()));
  }
  auto decoder = sw::new_cpu_decoder(dual, width, height);
  if (!decoder) return tl::unexpected(SessionError::decoder(std::move(decoder.error())));
  return FrameDecoder{std::make_unique<CpuPictureDecoder>(std::move(*decoder)), nullptr};
}

}  // namespace ovrin::net
