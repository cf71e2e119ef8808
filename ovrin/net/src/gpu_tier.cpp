/*
 * Adapts ovrin-vk's GPU decode functions to the GpuTier and GpuPictureDecoder interfaces. VkTier
 * forwards context opening, the decode check, the surface import check and decoder creation; each
 * decoder it builds wraps one vk::GpuDecoder, and every picture it yields is moved into a GpuFrame
 * built from a heap pointer.
 */
#include "gpu_tier.hpp"

#include <ovrin-vk/decode_pipeline.hpp>

namespace ovrin::net {
namespace {

GpuFrame own(vk::DisplayFrame frame) { return GpuFrame(new vk::DisplayFrame(std::move(frame))); }

// Errors and the no-picture case pass through unchanged; only a produced frame is wrapped.
vk::Result<std::optional<GpuFrame>> own(vk::Result<std::optional<vk::DisplayFrame>> frame) {
  if (!frame) return tl::unexpected(std::move(frame.error()));
  if (!*frame) return std::nullopt;
  return own(std::move(**frame));
}

class VkPictureDecoder final : public GpuPictureDecoder {
 public:
  explicit VkPictureDecoder(vk::GpuDecoder decoder) : decoder_(std::move(decoder)) {}
  vk::Result<std::optional<GpuFrame>> decode(std::span<const std::uint8_t> main,
                                             std::span<const std::uint8_t> aux) override {
    return own(vk::decode_to_display_frame(decoder_, main, aux));
  }
  vk::Result<std::uint32_t> set_output_zoom(std::uint32_t zoom) override {
    return vk::set_output_zoom(decoder_, zoom);
  }
  vk::Result<std::optional<GpuFrame>> recombine_last_frame() override {
    return own(vk::recombine_last_frame(decoder_));
  }
  [[nodiscard]] std::uint32_t output_zoom() const override { return decoder_.zoom(); }

 private:
  vk::GpuDecoder decoder_;
};

class VkTier final : public GpuTier {
 public:
  vk::Result<vk::SharedGpuContext> open_context(const std::string& render_node) const override {
    return vk::open_gpu_context(render_node);
  }
  bool can_decode(const vk::GpuContext& context) const override { return vk::gpu_can_decode(context); }
  vk::Result<void> check_surface_import(const vk::SharedGpuContext& context) const override {
    // The modifier this check returns is dropped; only success or the error is answered.
    auto modifier = vk::check_surface_import(context);
    if (!modifier) return tl::unexpected(std::move(modifier.error()));
    return {};
  }
  vk::Result<std::unique_ptr<GpuPictureDecoder>> new_decoder(const vk::SharedGpuContext& context, bool dual,
                                                              std::uint32_t width,
                                                              std::uint32_t height) const override {
    auto decoder = vk::new_gpu_decoder(context, dual, width, height);
    if (!decoder) return tl::unexpected(std::move(decoder.error()));
    return std::make_unique<VkPictureDecoder>(std::move(*decoder));
  }
};

}  // namespace

std::shared_ptr<const GpuTier> real_gpu_tier() {
  // Built once, on the first call; every call returns the same shared instance.
  static const auto tier = std::make_shared<const VkTier>();
  return tier;
}

}  // namespace ovrin::net
