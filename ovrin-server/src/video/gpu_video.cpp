/*
 * Adapts the vk GPU pipeline to the server's GpuDevice and GpuVideoEncoder interfaces.
 * real_gpu_opener returns a function that opens a GPU context on a render node and wraps it in a
 * shared VkDevice. The device's new_encoder and each encoder's reshaped both go through
 * open_vk_encoder, so every encoder is built on, and keeps its own SharedGpuContext of, the device
 * it came from. Pipeline errors reach callers through gpu_encoder_error as Unsupported or Failed.
 * The free functions read the device's abilities to report whether it can encode, with which
 * backend and up to what size.
 */
#include "video/gpu_video.hpp"

#include <ovrin-vk/context.hpp>
#include <ovrin-vk/encode_pipeline.hpp>

namespace ovrin::server {
namespace {

// Declared ahead because VkVideoEncoder::reshaped below calls it before its definition.
video::EncoderResult<std::unique_ptr<GpuVideoEncoder>> open_vk_encoder(const vk::SharedGpuContext& context,
                                                                       const video::EncoderConfig& config,
                                                                       video::Chroma chroma);

class VkVideoEncoder final : public GpuVideoEncoder {
 public:
  VkVideoEncoder(vk::SharedGpuContext context, vk::GpuEncoder encoder, video::Chroma chroma)
      : context_(std::move(context)), encoder_(std::move(encoder)), chroma_(chroma) {}

  // The picture's buffer identity, dmabuf and transform go to the pipeline unchanged; a pipeline
  // error is mapped with gpu_encoder_error.
  video::EncoderResult<video::EncodedFrame> encode(const DmabufPicture& picture, bool force_keyframe) override {
    auto encoded =
        vk::encode_dmabuf_frame(encoder_, picture.identity, picture.dmabuf, picture.transform, force_keyframe);
    if (!encoded) return tl::unexpected(gpu_encoder_error(encoded.error()));
    return std::move(*encoded);
  }

  void set_rate(std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms) override {
    vk::set_encoder_rate(encoder_, bitrate, framerate, vbv_ms);
  }

  // Builds a separate encoder on the same context and leaves this one as it is.
  video::EncoderResult<std::unique_ptr<GpuVideoEncoder>> reshaped(const video::EncoderConfig& config,
                                                                  video::Chroma chroma) const override {
    return open_vk_encoder(context_, config, chroma);
  }

  video::Chroma chroma() const override { return chroma_; }

 private:
  vk::SharedGpuContext context_;
  vk::GpuEncoder encoder_;
  video::Chroma chroma_;
};

video::EncoderResult<std::unique_ptr<GpuVideoEncoder>> open_vk_encoder(const vk::SharedGpuContext& context,
                                                                       const video::EncoderConfig& config,
                                                                       video::Chroma chroma) {
  // The pipeline takes Dual420 as a flag; every other chroma is passed as false.
  auto encoder = vk::new_gpu_encoder(context, config, chroma == video::Chroma::Dual420);
  if (!encoder) return tl::unexpected(gpu_encoder_error(encoder.error()));
  return std::make_unique<VkVideoEncoder>(context, std::move(*encoder), chroma);
}

class VkDevice final : public GpuDevice {
 public:
  explicit VkDevice(vk::SharedGpuContext context) : context_(std::move(context)) {}

  std::string name() const override { return context_->name; }
  // An empty string when the context has no VA display.
  std::string va_vendor() const override { return context_->va_display ? context_->va_display->vendor : std::string(); }
  vk::EncoderAbilities abilities() const override { return vk::encoder_abilities(*context_); }
  video::EncoderResult<std::unique_ptr<GpuVideoEncoder>> new_encoder(const video::EncoderConfig& config,
                                                                     video::Chroma chroma) const override {
    return open_vk_encoder(context_, config, chroma);
  }

 private:
  vk::SharedGpuContext context_;
};

}  // namespace

video::EncoderError gpu_encoder_error(const vk::Error& error) {
  using Kind = video::EncoderError::Kind;
  const auto* va = error.va_error();
  // Unsupported when either the pipeline itself or the VA-API error beneath it says so; any other
  // error counts as Failed.
  const bool unsupported = error.kind() == vk::Error::Kind::Unsupported ||
                           (va != nullptr && va->as<va::VaError::Unsupported>() != nullptr);
  return video::EncoderError{unsupported ? Kind::Unsupported : Kind::Failed, error.message()};
}

GpuOpener real_gpu_opener() {
  return [](const std::filesystem::path& render_node) -> vk::Result<SharedGpu> {
    auto context = vk::open_gpu_context(render_node.string());
    if (!context) return tl::unexpected(std::move(context.error()));
    // The device is created const, matching SharedGpu's pointer to const GpuDevice.
    return std::make_shared<const VkDevice>(std::move(*context));
  };
}

bool gpu_encoder_available(const GpuDevice& gpu) { return vk::gpu_can_encode(gpu.abilities()); }

std::string_view gpu_encoder_backend(const GpuDevice& gpu) { return vk::encoder_backend_name(gpu.abilities()); }

video::Size gpu_encoder_max_size(const GpuDevice& gpu) {
  const auto [width, height] = vk::encoder_max_size(gpu.abilities());
  return video::Size{width, height};
}

}  // namespace ovrin::server
