#pragma once
// The GPU encode pipeline: one BGRA picture (a captured dmabuf or, for diagnostics, host
// bytes) split on the GPU into the main and aux NV12 pictures and encoded per stream by
// VA-API or Vulkan Video. Synchronous: every call leaves both streams finished.

#include <cstdint>
#include <optional>
#include <ovrin-sw/encoder_config.hpp>
#include <ovrin-va/encoder.hpp>
#include <ovrin-va/surface.hpp>
#include <span>
#include <variant>

#include "ovrin-vk/commands.hpp"
#include "ovrin-vk/compute.hpp"
#include "ovrin-vk/context.hpp"
#include "ovrin-vk/encode_backend.hpp"
#include "ovrin-vk/error.hpp"
#include "ovrin-vk/image.hpp"
#include "ovrin-vk/image_cache.hpp"
#include "ovrin-vk/vkenc_encoder.hpp"

namespace ovrin::vk {

// How the split reaches an encoder's input: written in place, or into a scratch image
// copied in by the same command buffer.
enum class SplitPath : std::uint8_t { Storage = 0, Copy = 1 };

struct VaBackend {
  va::VaEncoder encoder;
  GpuImage input;  // the encoder's input surface, imported
  std::optional<GpuImage> scratch;
  SplitPath path = SplitPath::Storage;
};

struct VulkanVideoBackend {
  VkVideoEncoder encoder;
  GpuImage scratch;
};

using EncoderBackend = std::variant<VaBackend, VulkanVideoBackend>;

// Where the last frame's time went, in microseconds of wall time.
struct EncodePhases {
  std::int64_t split_us = 0;   // recording, submitting and waiting for the split and copies
  std::int64_t submit_us = 0;  // handing both streams' encodes to the driver
  std::int64_t finish_us = 0;  // waiting for and reading both streams' coded data
};

class GpuEncoder {
 public:
  GpuEncoder(GpuEncoder&&) = default;
  GpuEncoder& operator=(GpuEncoder&&) = delete;
  // Waits for the last split, then releases the backends, the passes and the cache.
  ~GpuEncoder();

  [[nodiscard]] const sw::EncoderConfig& config() const { return config_; }
  [[nodiscard]] EncoderBackendKind backend() const;
  [[nodiscard]] std::size_t cached_images() const { return cache_.size(); }
  [[nodiscard]] const EncodePhases& last_phases() const { return phases_; }

 private:
  friend Result<GpuEncoder> new_gpu_encoder(SharedGpuContext, const sw::EncoderConfig&, bool);
  friend Result<sw::EncodedFrame> encode_dmabuf_frame(GpuEncoder&, std::uint64_t, const DmabufDesc&,
                                                      std::uint32_t, bool);
  friend Result<sw::EncodedFrame> upload_cpu_frame(GpuEncoder&, std::span<const std::uint8_t>, bool);
  friend void set_encoder_bitrate(GpuEncoder&, std::uint32_t);
  friend void set_encoder_rate(GpuEncoder&, std::uint32_t, std::uint32_t, std::uint32_t);
  class Importer;

  GpuEncoder(SharedGpuContext context, const sw::EncoderConfig& config, EncoderBackend main,
             std::optional<EncoderBackend> aux, CommandContext commands, ComputePass split);
  Result<sw::EncodedFrame> submit_encode(GpuImage& source, std::uint32_t transform, bool force_keyframe);
  void apply_rate();

  SharedGpuContext context_;
  sw::EncoderConfig config_;
  // Declared before the cache and the backends: destroyed after them, once its fence
  // was waited for in the destructor.
  CommandContext commands_;
  ComputePass split_;
  EncoderBackend main_;
  std::optional<EncoderBackend> aux_;
  ImageCache<GpuImage> cache_;
  EncodePhases phases_;
};

// `Unsupported` "{}x{} is not an even, non-zero size" before any backend is built.
[[nodiscard]] Result<GpuEncoder> new_gpu_encoder(SharedGpuContext context, const sw::EncoderConfig& config,
                                                 bool dual);
// One captured frame. `identity` names the capture buffer: the same value whenever the
// same buffer comes back, different for different buffers.
[[nodiscard]] Result<sw::EncodedFrame> encode_dmabuf_frame(GpuEncoder& encoder, std::uint64_t identity,
                                                           const DmabufDesc& dmabuf, std::uint32_t transform,
                                                           bool force_keyframe);
// The bitrate of both streams; framerate and VBV stay.
void set_encoder_bitrate(GpuEncoder& encoder, std::uint32_t bitrate);
void set_encoder_rate(GpuEncoder& encoder, std::uint32_t bitrate, std::uint32_t framerate, std::uint32_t vbv_ms);

// Diagnostics: `bgra` (exactly width x height tight pixels) in a new sampled BGRA image,
// copied in through `commands` and waited for.
[[nodiscard]] Result<GpuImage> upload_bgra_picture(CommandContext& commands, std::span<const std::uint8_t> bgra,
                                                   std::uint32_t width, std::uint32_t height);
// Diagnostics: exactly width x height tight BGRA pixels of the configuration.
[[nodiscard]] Result<sw::EncodedFrame> upload_cpu_frame(GpuEncoder& encoder, std::span<const std::uint8_t> bgra,
                                                        bool force_keyframe);
// Diagnostics: splits `bgra` (width x height x 4 bytes) into an exported VA surface.
[[nodiscard]] Result<SplitPath> split_into_va_surface(SharedGpuContext context,
                                                      const va::ExportedSurface& surface,
                                                      std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                      std::uint32_t height);

}  // namespace ovrin::vk
