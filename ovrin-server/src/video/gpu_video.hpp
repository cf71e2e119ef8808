#pragma once
// The GPU tier as the server uses it: a GPU opened on a render node and the encoders made
// on it. The session takes the real one (ovrin-vk); tests hand in a fake to drive the GPU
// branches and their fallbacks without a device.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <ovrin-video/video_encoder.hpp>
#include <ovrin-vk/encode_backend.hpp>
#include <ovrin-vk/error.hpp>
#include <ovrin-vk/image.hpp>
#include <tl/expected.hpp>

namespace ovrin::server {

// A captured dmabuf on its way to a GPU encoder, with the identity of its capture buffer:
// the same for every frame of one ring buffer, different for different buffers.
struct DmabufPicture {
  std::uint64_t identity = 0;
  vk::DmabufDesc dmabuf;
  std::uint32_t transform = 0;
};

// One stream's GPU encoder (main and, for Dual420, aux).
class GpuVideoEncoder {
 public:
  GpuVideoEncoder() = default;
  GpuVideoEncoder(const GpuVideoEncoder&) = delete;
  GpuVideoEncoder& operator=(const GpuVideoEncoder&) = delete;
  virtual ~GpuVideoEncoder() = default;

  [[nodiscard]] virtual video::EncoderResult<video::EncodedFrame> encode(const DmabufPicture& picture,
                                                                         bool force_keyframe) = 0;
  // Records the rate and hands it to each stream's encoder, which applies it with its
  // next picture.
  virtual void set_rate(std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms) = 0;
  // A new encoder on the same GPU for another size or chroma; this one stays usable. It
  // may be called while another thread encodes with this one.
  [[nodiscard]] virtual video::EncoderResult<std::unique_ptr<GpuVideoEncoder>> reshaped(
      const video::EncoderConfig& config, video::Chroma chroma) const = 0;
  [[nodiscard]] virtual video::Chroma chroma() const = 0;
};

// An opened GPU: what the tier choice reads of it and the encoders it makes. Shared by
// the session and every encoder made from it; the last holder closes it.
class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual std::string va_vendor() const = 0;
  // What it offers for encoding: the VA-API check, the encoders' largest sizes.
  [[nodiscard]] virtual vk::EncoderAbilities abilities() const = 0;
  [[nodiscard]] virtual video::EncoderResult<std::unique_ptr<GpuVideoEncoder>> new_encoder(
      const video::EncoderConfig& config, video::Chroma chroma) const = 0;
};

using SharedGpu = std::shared_ptr<const GpuDevice>;

// Opens the GPU on a render node, or says why it cannot.
using GpuOpener = std::function<vk::Result<SharedGpu>(const std::filesystem::path& render_node)>;

// The GPU video pipeline of ovrin-vk.
[[nodiscard]] GpuOpener real_gpu_opener();

// The GPU pipeline's error as an encoder's: "unsupported" (another encoder may serve the
// request) when the pipeline or its VA-API layer does not support it, else "failed"; the
// pipeline's text as the detail.
[[nodiscard]] video::EncoderError gpu_encoder_error(const vk::Error& error);

// The GPU can encode H.264: the VA-API check passes or a Vulkan Video encoder exists.
[[nodiscard]] bool gpu_encoder_available(const GpuDevice& gpu);
// "va-api", "vulkan video" or "none".
[[nodiscard]] std::string_view gpu_encoder_backend(const GpuDevice& gpu);
// The largest picture the GPU's encoder takes.
[[nodiscard]] video::Size gpu_encoder_max_size(const GpuDevice& gpu);

// The identity of a capture buffer from its ring slot and the ring's generation.
[[nodiscard]] constexpr std::uint64_t capture_buffer_identity(std::size_t slot, std::uint64_t generation) {
  return (generation << 16) | (static_cast<std::uint64_t>(slot) & 0xffff);
}

}  // namespace ovrin::server
