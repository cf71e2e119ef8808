#pragma once
// The GPU layer as the decode side of a connection uses it: opening and checking a GPU
// context, and the GPU decoder of one stream. The session takes the real layer; tests
// hand in a fake one to drive the GPU branches and their fallbacks without a device.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <ovrin-vk/context.hpp>
#include <ovrin-vk/error.hpp>

#include "ovrin-net/frames.hpp"

namespace ovrin::net {

// A stream's GPU decoder: decode and recombine into display images the window imports.
class GpuPictureDecoder {
 public:
  virtual ~GpuPictureDecoder() = default;
  // `aux` is empty for a single stream. Nothing when no picture came out.
  [[nodiscard]] virtual vk::Result<std::optional<GpuFrame>> decode(std::span<const std::uint8_t> main,
                                                                   std::span<const std::uint8_t> aux) = 0;
  // The zoom in force afterwards.
  [[nodiscard]] virtual vk::Result<std::uint32_t> set_output_zoom(std::uint32_t zoom) = 0;
  // The last picture pair again at the current zoom; nothing before the first one.
  [[nodiscard]] virtual vk::Result<std::optional<GpuFrame>> recombine_last_frame() = 0;
  [[nodiscard]] virtual std::uint32_t output_zoom() const = 0;
};

class GpuTier {
 public:
  virtual ~GpuTier() = default;
  [[nodiscard]] virtual vk::Result<vk::SharedGpuContext> open_context(const std::string& render_node) const = 0;
  [[nodiscard]] virtual bool can_decode(const vk::GpuContext& context) const = 0;
  // Proves that a decoded surface can be exported and imported into Vulkan.
  [[nodiscard]] virtual vk::Result<void> check_surface_import(const vk::SharedGpuContext& context) const = 0;
  [[nodiscard]] virtual vk::Result<std::unique_ptr<GpuPictureDecoder>> new_decoder(
      const vk::SharedGpuContext& context, bool dual, std::uint32_t width, std::uint32_t height) const = 0;
};

// The GPU video pipeline of ovrin-vk.
[[nodiscard]] std::shared_ptr<const GpuTier> real_gpu_tier();

}  // namespace ovrin::net
