#pragma once
// The split and recombine compute passes and the recordings that wrap them in the
// barriers and queue-family transfers of dmabuf-backed pictures.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ovrin-vk/context.hpp"
#include "ovrin-vk/error.hpp"
#include "ovrin-vk/image.hpp"
#include "ovrin-vk/vulkan.hpp"

namespace ovrin::vk {

// The shaders, compiled at build time.
extern const std::span<const std::uint8_t> SPLIT_SPV;
extern const std::span<const std::uint8_t> RECOMBINE_SPV;

// The SPIR-V words of a blob, byte-swapped when its magic number is; `Io` when the length
// is not a whole number of words or the magic number is missing.
[[nodiscard]] Result<std::vector<std::uint32_t>> spirv_words(std::span<const std::uint8_t> bytes);

// One compute pipeline with its sampler, layouts and descriptor pool. Bindings 0 to
// sampled-1 are combined image samplers, the next `storage` ones storage images.
class ComputePass {
 public:
  ComputePass(ComputePass&& other) noexcept;
  ComputePass& operator=(ComputePass&&) = delete;
  ComputePass(const ComputePass&) = delete;
  ~ComputePass();

  [[nodiscard]] const GpuContext& context() const { return *context_; }
  [[nodiscard]] std::uint32_t sampled() const { return sampled_; }
  [[nodiscard]] std::uint32_t storage() const { return storage_; }

 private:
  friend Result<ComputePass> create_compute_pass(SharedGpuContext, std::span<const std::uint8_t>,
                                                 std::uint32_t, std::uint32_t, VkFilter);
  friend Result<void> dispatch_compute_pass(ComputePass&, VkCommandBuffer,
                                            const std::array<VkImageView, 5>&, std::uint32_t,
                                            std::uint32_t, bool, std::int32_t);
  explicit ComputePass(SharedGpuContext context) : context_(std::move(context)) {}

  SharedGpuContext context_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  std::uint32_t sampled_ = 0;
  std::uint32_t storage_ = 0;
};

[[nodiscard]] Result<ComputePass> create_compute_pass(SharedGpuContext context,
                                                      std::span<const std::uint8_t> spirv,
                                                      std::uint32_t sampled, std::uint32_t storage,
                                                      VkFilter filter);
// The split pass (one sampled, four storage bindings, linear) and the recombine pass
// (four sampled, one storage binding, nearest).
[[nodiscard]] Result<ComputePass> create_split_pass(SharedGpuContext context);
[[nodiscard]] Result<ComputePass> create_recombine_pass(SharedGpuContext context);

// Rewrites the pass's one descriptor set with the five views, binds, pushes (width,
// height, dual, fourth) and dispatches one 16x16 workgroup per 32x32 pixels.
[[nodiscard]] Result<void> dispatch_compute_pass(ComputePass& pass, VkCommandBuffer command_buffer,
                                                 const std::array<VkImageView, 5>& views,
                                                 std::uint32_t width, std::uint32_t height,
                                                 bool dual, std::int32_t fourth);

// Workgroups of a dispatch in one direction: one 16-wide group per 32 pixels.
[[nodiscard]] constexpr std::uint32_t workgroups(std::uint32_t pixels) {
  return ((pixels + 1) / 2 + 15) / 16;
}

[[nodiscard]] Result<void> record_split(ComputePass& pass, VkCommandBuffer command_buffer,
                                        const GpuImage& source, const GpuImage& main_target,
                                        const GpuImage* aux_target, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t transform);
[[nodiscard]] Result<void> record_recombine(ComputePass& pass, VkCommandBuffer command_buffer,
                                            const GpuImage& main_image, const GpuImage* aux_image,
                                            const GpuImage& output, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t scale);

// One encoder stream's split target: a scratch image the split writes and the stream then
// copies from, or an imported VA input surface the split writes directly. `finish`
// records the stream's own step after the split (the copy into the encoder input, the
// hand-back to the foreign family).
struct SplitTarget {
  GpuImage* scratch = nullptr;
  GpuImage* surface = nullptr;
  std::function<Result<void>(VkCommandBuffer)> finish;
};

[[nodiscard]] Result<void> record_encoder_split(VkCommandBuffer command_buffer, GpuImage& source,
                                                SplitTarget& main_target, SplitTarget* aux_target,
                                                ComputePass& split, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t transform);

[[nodiscard]] Result<void> record_decoder_recombine(VkCommandBuffer command_buffer,
                                                    GpuImage& main_image, GpuImage* aux_image,
                                                    GpuImage& output, ComputePass& recombine,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t scale);

[[nodiscard]] Result<void> record_split_into_surface(VkCommandBuffer command_buffer,
                                                     GpuImage& upload, VkBuffer picture,
                                                     GpuImage& surface, GpuImage* scratch,
                                                     ComputePass& split, std::uint32_t width,
                                                     std::uint32_t height);

}  // namespace ovrin::vk
