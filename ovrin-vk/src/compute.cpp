/*
 * Builds compute pipelines that read and write images through one descriptor set and four 32-bit
 * push constants, and records their dispatches. create_compute_pass makes a sampler, a set layout
 * with sampled bindings first and storage bindings after, a pipeline from SPIR-V words, and a
 * descriptor pool. dispatch_compute_pass resets that pool on every call, writes five image
 * descriptors and dispatches over width by height. A command buffer that used the pass earlier
 * must therefore have finished before the next dispatch. The record_* wrappers around it add
 * layout transitions, queue-family ownership transfers, memory barriers and an NV12 plane copy in
 * a fixed order.
 */
#include "ovrin-vk/compute.hpp"

#include <algorithm>

namespace ovrin::vk {
namespace {

// The SPIR-V header word. Its byte-swapped form reveals a module stored in the opposite byte
// order.
constexpr std::uint32_t spirv_magic = 0x07230203;
// Four 32-bit values: width, height, the dual flag and one extra parameter, as pushed in
// dispatch_compute_pass.
constexpr std::uint32_t push_constant_bytes = 16;

// The Y and UV views of a two-plane picture.
std::pair<VkImageView, VkImageView> plane_pair(const GpuImage& image) {
  // at() throws std::out_of_range when the image has fewer than two plane views.
  return {image.plane_views.at(0), image.plane_views.at(1)};
}

}  // namespace

// Assembles little-endian words. For example, the bytes 03 02 23 07 give 0x07230203. If the first
// word is the swapped magic, the file was big-endian and every word is swapped. Empty input
// divides by 4 but then fails the magic check.
Result<std::vector<std::uint32_t>> spirv_words(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return tl::unexpected(Error::io("input length not divisible by 4"));
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<std::uint32_t>(bytes[4 * i]) |
               static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  }
  if (!words.empty() && words[0] == __builtin_bswap32(spirv_magic)) {
    for (std::uint32_t& word : words) word = __builtin_bswap32(word);
  }
  if (words.empty() || words[0] != spirv_magic) {
    return tl::unexpected(Error::io("input missing SPIR-V magic number"));
  }
  return words;
}

// Counts are copied and handles are nulled. The moved-from pass has no context, so its destructor
// frees nothing.
ComputePass::ComputePass(ComputePass&& other) noexcept
    : context_(std::move(other.context_)),
      sampler_(std::exchange(other.sampler_, VK_NULL_HANDLE)),
      set_layout_(std::exchange(other.set_layout_, VK_NULL_HANDLE)),
      pipeline_layout_(std::exchange(other.pipeline_layout_, VK_NULL_HANDLE)),
      pipeline_(std::exchange(other.pipeline_, VK_NULL_HANDLE)),
      descriptor_pool_(std::exchange(other.descriptor_pool_, VK_NULL_HANDLE)),
      sampled_(other.sampled_),
      storage_(other.storage_) {}

// Destroys in reverse order of creation. Vulkan ignores null handles here, so a pass that failed
// partway through creation is torn down correctly.
ComputePass::~ComputePass() {
  if (!context_) return;
  const GpuContext& gpu = *context_;
  gpu.fns.vkDestroyDescriptorPool(gpu.device, descriptor_pool_, nullptr);
  gpu.fns.vkDestroyPipeline(gpu.device, pipeline_, nullptr);
  gpu.fns.vkDestroyPipelineLayout(gpu.device, pipeline_layout_, nullptr);
  gpu.fns.vkDestroyDescriptorSetLayout(gpu.device, set_layout_, nullptr);
  gpu.fns.vkDestroySampler(gpu.device, sampler_, nullptr);
}

// Every failure returns through fail() while pass still owns the handles made so far, and its
// destructor releases them.
Result<ComputePass> create_compute_pass(SharedGpuContext context,
                                        std::span<const std::uint8_t> spirv, std::uint32_t sampled,
                                        std::uint32_t storage, VkFilter filter) {
  ComputePass pass(std::move(context));
  pass.sampled_ = sampled;
  pass.storage_ = storage;
  const GpuContext& gpu = *pass.context_;

  VkSamplerCreateInfo sampler{};
  sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler.magFilter = filter;
  sampler.minFilter = filter;
  sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  sampler.compareOp = VK_COMPARE_OP_NEVER;
  if (auto ok = check(gpu.fns.vkCreateSampler(gpu.device, &sampler, nullptr, &pass.sampler_));
      !ok) {
    return fail(ok);
  }

  std::vector<VkDescriptorSetLayoutBinding> bindings;
  // Bindings 0 to sampled-1 are combined image samplers and the rest are storage images, with at
  // most 8 in total. The split pass (1 sampled, 4 storage) gets binding 0 sampled and bindings 1
  // to 4 storage.
  for (std::uint32_t i = 0; i < sampled + storage && i < 8; ++i) {
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = i;
    binding.descriptorType =
        i < sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    // Sampled bindings use the pass sampler as an immutable sampler. The pointer refers to the
    // pass member, so it stays valid through layout creation.
    binding.pImmutableSamplers = i < sampled ? &pass.sampler_ : nullptr;
    bindings.push_back(binding);
  }
  VkDescriptorSetLayoutCreateInfo set_layout{};
  set_layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_layout.bindingCount = static_cast<std::uint32_t>(bindings.size());
  set_layout.pBindings = bindings.data();
  if (auto ok = check(
          gpu.fns.vkCreateDescriptorSetLayout(gpu.device, &set_layout, nullptr, &pass.set_layout_));
      !ok) {
    return fail(ok);
  }

  const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_constant_bytes};
  VkPipelineLayoutCreateInfo pipeline_layout{};
  pipeline_layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pipeline_layout.setLayoutCount = 1;
  pipeline_layout.pSetLayouts = &pass.set_layout_;
  pipeline_layout.pushConstantRangeCount = 1;
  pipeline_layout.pPushConstantRanges = &push;
  if (auto ok = check(gpu.fns.vkCreatePipelineLayout(gpu.device, &pipeline_layout, nullptr,
                                                     &pass.pipeline_layout_));
      !ok) {
    return fail(ok);
  }

  // Any SPIR-V byte-order or magic error is reported here, after both layouts exist, and cleanup
  // still happens.
  auto words = spirv_words(spirv);
  if (!words) return fail(words);
  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = words->size() * sizeof(std::uint32_t);
  module_info.pCode = words->data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (auto ok = check(gpu.fns.vkCreateShaderModule(gpu.device, &module_info, nullptr, &module));
      !ok) {
    return fail(ok);
  }
  VkComputePipelineCreateInfo pipeline{};
  pipeline.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  pipeline.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipeline.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline.stage.module = module;
  pipeline.stage.pName = "main";
  pipeline.layout = pass.pipeline_layout_;
  const VkResult created = gpu.fns.vkCreateComputePipelines(gpu.device, VK_NULL_HANDLE, 1,
                                                            &pipeline, nullptr, &pass.pipeline_);
  // The module is destroyed whether or not pipeline creation succeeded. A created pipeline no
  // longer needs it.
  gpu.fns.vkDestroyShaderModule(gpu.device, module, nullptr);
  if (auto ok = check(created); !ok) return fail(ok);

  std::vector<VkDescriptorPoolSize> sizes;
  // Sized for four sets of this layout. For the split pass that means 4 sampled descriptors and 16
  // storage descriptors.
  if (sampled > 0) sizes.push_back({VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4 * sampled});
  if (storage > 0) sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 4 * storage});
  VkDescriptorPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool.maxSets = 4;
  pool.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  pool.pPoolSizes = sizes.data();
  if (auto ok =
          check(gpu.fns.vkCreateDescriptorPool(gpu.device, &pool, nullptr, &pass.descriptor_pool_));
      !ok) {
    return fail(ok);
  }
  return pass;
}

Result<ComputePass> create_split_pass(SharedGpuContext context) {
  return create_compute_pass(std::move(context), SPLIT_SPV, 1, 4, VK_FILTER_LINEAR);
}

Result<ComputePass> create_recombine_pass(SharedGpuContext context) {
  return create_compute_pass(std::move(context), RECOMBINE_SPV, 4, 1, VK_FILTER_NEAREST);
}

Result<void> dispatch_compute_pass(ComputePass& pass, VkCommandBuffer command_buffer,
                                   const std::array<VkImageView, 5>& views, std::uint32_t width,
                                   std::uint32_t height, bool dual, std::int32_t fourth) {
  const GpuContext& gpu = *pass.context_;
  // Frees the set allocated by the previous dispatch, so only one set is live per pass at a time.
  if (auto ok = check(gpu.fns.vkResetDescriptorPool(gpu.device, pass.descriptor_pool_, 0)); !ok)
    return ok;
  VkDescriptorSetAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate.descriptorPool = pass.descriptor_pool_;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &pass.set_layout_;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (auto ok = check(gpu.fns.vkAllocateDescriptorSets(gpu.device, &allocate, &set)); !ok)
    return ok;

  // Exactly five descriptors are written, matching the five bindings of the split and recombine
  // passes.
  std::array<VkDescriptorImageInfo, 5> images{};
  std::array<VkWriteDescriptorSet, 5> writes{};
  for (std::uint32_t i = 0; i < views.size(); ++i) {
    const bool sampled = i < pass.sampled_;
    // The layout given per descriptor must match what the callers transitioned to:
    // shader-read-only for sampled images and GENERAL for storage images.
    images[i] = {pass.sampler_, views[i],
                 sampled ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_GENERAL};
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType =
        sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    writes[i].pImageInfo = &images[i];
  }
  gpu.fns.vkUpdateDescriptorSets(gpu.device, static_cast<std::uint32_t>(writes.size()),
                                 writes.data(), 0, nullptr);
  gpu.fns.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline_);
  gpu.fns.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                                  pass.pipeline_layout_, 0, 1, &set, 0, nullptr);
  // The fourth value is the transform for split and the scale for recombine. dual is 1 only when a
  // second target or image is present.
  const std::int32_t params[4] = {static_cast<std::int32_t>(width),
                                  static_cast<std::int32_t>(height), dual ? 1 : 0, fourth};
  gpu.fns.vkCmdPushConstants(command_buffer, pass.pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                             push_constant_bytes, params);
  // The grid covers width and height through workgroups(), with a single layer in z.
  gpu.fns.vkCmdDispatch(command_buffer, workgroups(width), workgroups(height), 1);
  return {};
}

Result<void> record_split(ComputePass& pass, VkCommandBuffer command_buffer, const GpuImage& source,
                          const GpuImage& main_target, const GpuImage* aux_target,
                          std::uint32_t width, std::uint32_t height, std::uint32_t transform) {
  const auto [main_y, main_uv] = plane_pair(main_target);
  // Without an aux target, the main planes fill the aux slots, so every binding holds a valid
  // view. The dual flag of 0 tells the shader not to treat them as a second target.
  const auto [aux_y, aux_uv] = plane_pair(aux_target != nullptr ? *aux_target : main_target);
  return dispatch_compute_pass(pass, command_buffer,
                               {source.views.at(0), main_y, main_uv, aux_y, aux_uv}, width, height,
                               aux_target != nullptr, static_cast<std::int32_t>(transform));
}

Result<void> record_recombine(ComputePass& pass, VkCommandBuffer command_buffer,
                              const GpuImage& main_image, const GpuImage* aux_image,
                              const GpuImage& output, std::uint32_t width, std::uint32_t height,
                              std::uint32_t scale) {
  const auto [main_y, main_uv] = plane_pair(main_image);
  const auto [aux_y, aux_uv] = plane_pair(aux_image != nullptr ? *aux_image : main_image);
  return dispatch_compute_pass(
      pass, command_buffer, {main_y, main_uv, aux_y, aux_uv, output.views.at(0)}, width, height,
      aux_image != nullptr, static_cast<std::int32_t>(std::max<std::uint32_t>(scale, 1)));
}

namespace {

// Readies a split target for storage writes and names the image the shader writes.
GpuImage& ready_split_target(SplitTarget& target, VkCommandBuffer command_buffer) {
  // With a scratch image, the shader writes the scratch image and only a layout change is needed.
  // Otherwise the surface itself is moved from the foreign queue family to the compute family.
  if (target.scratch != nullptr) {
    transition_image(*target.scratch, command_buffer, VK_IMAGE_LAYOUT_GENERAL);
    return *target.scratch;
  }
  const GpuContext& gpu = *target.surface->context;
  transfer_image_ownership(*target.surface, command_buffer, gpu.foreign_family, gpu.compute_family,
                           VK_IMAGE_LAYOUT_GENERAL);
  return *target.surface;
}

}  // namespace

Result<void> record_encoder_split(VkCommandBuffer command_buffer, GpuImage& source,
                                  SplitTarget& main_target, SplitTarget* aux_target,
                                  ComputePass& split, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t transform) {
  // The order is: source to read-only, targets readied, dispatch, memory barrier, then each
  // target's finish step, which sees the written data.
  transition_image(source, command_buffer, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  GpuImage& main_written = ready_split_target(main_target, command_buffer);
  GpuImage* aux_written =
      aux_target != nullptr ? &ready_split_target(*aux_target, command_buffer) : nullptr;
  if (auto ok = record_split(split, command_buffer, source, main_written, aux_written, width,
                             height, transform);
      !ok) {
    return ok;
  }
  record_memory_barrier(split.context(), command_buffer);
  // Main runs before aux. A null aux or a target without finish is skipped, and the first failing
  // finish stops the loop.
  for (SplitTarget* target : {&main_target, aux_target}) {
    if (target == nullptr || !target->finish) continue;
    if (auto ok = target->finish(command_buffer); !ok) return ok;
  }
  return {};
}

Result<void> record_decoder_recombine(VkCommandBuffer command_buffer, GpuImage& main_image,
                                      GpuImage* aux_image, GpuImage& output, ComputePass& recombine,
                                      std::uint32_t width, std::uint32_t height,
                                      std::uint32_t scale) {
  const GpuContext& gpu = recombine.context();
  // Decoded images are acquired from the foreign family for reading. After the dispatch and
  // barrier they are handed back in GENERAL layout.
  for (GpuImage* decoded : {&main_image, aux_image}) {
    if (decoded == nullptr) continue;
    transfer_image_ownership(*decoded, command_buffer, gpu.foreign_family, gpu.compute_family,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  transition_image(output, command_buffer, VK_IMAGE_LAYOUT_GENERAL);
  if (auto ok = record_recombine(recombine, command_buffer, main_image, aux_image, output, width,
                                 height, scale);
      !ok) {
    return ok;
  }
  record_memory_barrier(gpu, command_buffer);
  for (GpuImage* decoded : {&main_image, aux_image}) {
    if (decoded == nullptr) continue;
    transfer_image_ownership(*decoded, command_buffer, gpu.compute_family, gpu.foreign_family,
                             VK_IMAGE_LAYOUT_GENERAL);
  }
  return {};
}

Result<void> record_split_into_surface(VkCommandBuffer command_buffer, GpuImage& upload,
                                       VkBuffer picture, GpuImage& surface, GpuImage* scratch,
                                       ComputePass& split, std::uint32_t width,
                                       std::uint32_t height) {
  const GpuContext& gpu = split.context();
  record_upload(upload, command_buffer, picture);
  transition_image(upload, command_buffer, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // There is only one target here and the transform is 0. The shader writes the scratch image when
  // one is given, else the surface directly.
  GpuImage& written = scratch != nullptr ? *scratch : surface;
  transition_image(written, command_buffer, VK_IMAGE_LAYOUT_GENERAL);
  if (auto ok = record_split(split, command_buffer, upload, written, nullptr, width, height, 0);
      !ok)
    return ok;
  record_memory_barrier(gpu, command_buffer);
  // The scratch path copies both planes into the surface. The surface ends in GENERAL layout on
  // either path.
  if (scratch != nullptr) {
    transition_image(*scratch, command_buffer, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    transition_image(surface, command_buffer, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    record_nv12_copy(gpu, command_buffer, *scratch, surface);
  }
  transition_image(surface, command_buffer, VK_IMAGE_LAYOUT_GENERAL);
  return {};
}

// Copies the overlapping region of the luma plane and half of it for chroma. For example,
// 1920x1080 into 1280x720 copies 1280x720 of Y and 640x360 of UV. Odd sizes round the chroma down.
// The layouts stored on the images are used, so both images must already be in transfer layouts.
void record_nv12_copy(const GpuContext& gpu, VkCommandBuffer command_buffer, const GpuImage& from,
                      const GpuImage& to) {
  const std::uint32_t w = std::min(from.width, to.width);
  const std::uint32_t h = std::min(from.height, to.height);
  VkImageCopy regions[2]{};
  regions[0].srcSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
  regions[0].dstSubresource = regions[0].srcSubresource;
  regions[0].extent = {w, h, 1};
  regions[1].srcSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
  regions[1].dstSubresource = regions[1].srcSubresource;
  regions[1].extent = {w / 2, h / 2, 1};
  gpu.fns.vkCmdCopyImage(command_buffer, from.image, from.layout, to.image, to.layout, 2, regions);
}

}  // namespace ovrin::vk
