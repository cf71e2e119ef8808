/*
 * Test helpers that run on a real Vulkan device: they steer the loader to lavapipe, build a
 * readable RGBA8 storage image, move bytes between host memory and images, and make and compare
 * byte pictures. Transfers owns one command context on the compute queue. Each upload or download
 * stages the bytes in a fresh host buffer sized for that call, records a layout transition and one
 * buffer–image copy, and submits that work on its own. Failed Vulkan calls and failed Results
 * become std::runtime_error, so the helpers return plain values that tests can use inline.
 */
#include "device_support.hpp"

#include <cstdlib>
#include <filesystem>

namespace ovrin::vk::testing {
namespace {

// Used only when this file exists, so machines without lavapipe keep the loader's own driver
// search.
constexpr const char* lavapipe_icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Turns a failed Result into a std::runtime_error that carries its message.
void check_ok(const Result<void>& result) {
  if (!result) throw std::runtime_error(result.error().message());
}

}  // namespace

void prefer_lavapipe() {
  // An existing VK_ICD_FILENAMES, even an empty one, is left alone; the overwrite flag 0 passed to
  // setenv keeps the same rule.
  if (std::getenv("VK_ICD_FILENAMES") == nullptr && std::filesystem::exists(lavapipe_icd)) {
    ::setenv("VK_ICD_FILENAMES", lavapipe_icd, 0);
  }
}

GpuImage create_output_image(const SharedGpuContext& gpu, std::uint32_t width,
                             std::uint32_t height) {
  // The GpuImage is filled in step by step, and each handle is stored in it as soon as it exists,
  // so a later throw leaves the handles reachable through `image`.
  GpuImage image(gpu);
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  // Optimal tiling hides the texel layout, so the picture can only be read back by copying it into
  // a buffer; that is why TRANSFER_SRC sits next to STORAGE.
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
               VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  check_ok(check(gpu->fns.vkCreateImage(gpu->device, &info, nullptr, &image.image)));
  image.format = VK_FORMAT_R8G8B8A8_UNORM;
  image.width = width;
  image.height = height;
  VkMemoryRequirements requirements{};
  VkImageMemoryRequirementsInfo2 requirements_info{
      VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, image.image};
  VkMemoryRequirements2 requirements2{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
  // The *2 query is copied back into plain VkMemoryRequirements; only size and memoryTypeBits are
  // used below.
  gpu->fns.vkGetImageMemoryRequirements2(gpu->device, &requirements_info, &requirements2);
  requirements = requirements2.memoryRequirements;
  // Picks a DEVICE_LOCAL type among those that memoryTypeBits allows; when there is none, the
  // error text becomes the exception message.
  auto type = find_memory_type(gpu->memory_properties, requirements.memoryTypeBits,
                               VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) throw std::runtime_error(type.error().message());
  VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, requirements.size,
                                *type};
  VkDeviceMemory memory = VK_NULL_HANDLE;
  check_ok(check(gpu->fns.vkAllocateMemory(gpu->device, &allocate, nullptr, &memory)));
  // Recorded in the image before the bind, so `image` already holds the allocation if the bind
  // throws.
  image.memories.push_back(memory);
  // Bound at offset 0 of an allocation made for this image alone and sized to requirements.size.
  VkBindImageMemoryInfo bind{VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, image.image, memory,
                             0};
  check_ok(check(gpu->fns.vkBindImageMemory2(gpu->device, 1, &bind)));
  // A single storage view over the colour aspect, which is the only entry pushed to image.views.
  auto view = create_view(*gpu, image.image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
                          VK_IMAGE_USAGE_STORAGE_BIT);
  if (!view) throw std::runtime_error(view.error().message());
  image.views.push_back(*view);
  return image;
}

Transfers::Transfers(const SharedGpuContext& gpu)
    : commands([&] {
        // The Result is unwrapped inside a lambda so that a failure can throw from the member
        // initializer. The lambda uses the parameter `gpu`, not gpu_, because commands is declared
        // first and gpu_ is not yet constructed.
        auto made = new_command_context(gpu, gpu->compute_family, gpu->compute_queue);
        if (!made) throw std::runtime_error(made.error().message());
        return std::move(*made);
      }()),
      gpu_(gpu) {}

namespace {

HostBuffer host_buffer(const SharedGpuContext& gpu, std::size_t bytes) {
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // Sized to exactly the byte count asked for; with both transfer usages, one helper serves
  // uploads and downloads.
  info.size = bytes;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  auto buffer = create_host_buffer(gpu, info);
  if (!buffer) throw std::runtime_error(buffer.error().message());
  return std::move(*buffer);
}

VkBufferImageCopy region_of(VkExtent2D extent) {
  // Zero-initialised, so bufferOffset is 0 and bufferRowLength and bufferImageHeight are 0, which
  // means rows are packed tightly at the extent's width; imageOffset stays at the origin.
  VkBufferImageCopy region{};
  // Colour aspect, mip level 0, array layer 0, one layer.
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {extent.width, extent.height, 1};
  return region;
}

}  // namespace

void Transfers::copy_in(GpuImage& image, VkImage target, VkExtent2D extent,
                        std::span<const std::uint8_t> bytes) {
  // The staging buffer takes its size from the span, while the copy reads width×height texels from
  // it, so callers must pass exactly that many bytes.
  HostBuffer buffer = host_buffer(gpu_, bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.bytes().begin());
  check_ok(submit_commands(commands, {}, {}, true, [&](VkCommandBuffer cmd) -> Result<void> {
    // The transition acts on the whole GpuImage, and the copy then reads image.layout, which also
    // stands for the layout of `target` when that is an extra image.
    transition_image(image, cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkBufferImageCopy region = region_of(extent);
    gpu_->fns.vkCmdCopyBufferToImage(cmd, buffer.buffer(), target, image.layout, 1, &region);
    return {};
  }));
}

std::vector<std::uint8_t> Transfers::copy_out(GpuImage& image, VkImage source, VkExtent2D extent,
                                              std::size_t bytes) {
  HostBuffer buffer = host_buffer(gpu_, bytes);
  check_ok(submit_commands(commands, {}, {}, true, [&](VkCommandBuffer cmd) -> Result<void> {
    transition_image(image, cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const VkBufferImageCopy region = region_of(extent);
    gpu_->fns.vkCmdCopyImageToBuffer(cmd, source, image.layout, buffer.buffer(), 1, &region);
    // The barrier is recorded after the copy and before the host reads the mapped bytes below.
    record_memory_barrier(*gpu_, cmd);
    return {};
  }));
  // The mapped bytes are copied into a vector because `buffer` is released when this function
  // returns.
  return {buffer.bytes().begin(), buffer.bytes().end()};
}

void Transfers::upload(GpuImage& image, std::span<const std::uint8_t> bytes) {
  copy_in(image, image.image, {image.width, image.height}, bytes);
}

void Transfers::upload_planes(GpuImage& planes, std::span<const std::uint8_t> y,
                              std::span<const std::uint8_t> uv) {
  // The Y plane is full size; the UV plane uses uv_plane_extent, which rounds odd sizes up, so
  // 1921×1081 gives 961×541.
  copy_in(planes, planes.image, {planes.width, planes.height}, y);
  // Both images moved together; the second copy starts from the layout the first left.
  copy_in(planes, planes.extra_images.at(0), uv_plane_extent(planes.width, planes.height), uv);
}

std::vector<std::uint8_t> Transfers::download(GpuImage& image, std::uint32_t bytes_per_pixel) {
  // The multiplication starts in size_t: in 32 bits, 65536×65536×4 would wrap to 0, while here
  // 1920×1080×4 gives 8,294,400.
  return copy_out(image, image.image, {image.width, image.height},
                  std::size_t{image.width} * image.height * bytes_per_pixel);
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> Transfers::download_planes(
    GpuImage& planes) {
  // Y has one byte per texel and UV two, so 1920×1080 downloads 2,073,600 bytes and then 960×540×2
  // = 1,036,800.
  auto y = copy_out(planes, planes.image, {planes.width, planes.height},
                    std::size_t{planes.width} * planes.height);
  const VkExtent2D uv_extent = uv_plane_extent(planes.width, planes.height);
  auto uv = copy_out(planes, planes.extra_images.at(0), uv_extent,
                     std::size_t{uv_extent.width} * uv_extent.height * 2);
  return {std::move(y), std::move(uv)};
}

std::vector<std::uint8_t> noise_bgra(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t seed) {
  // Four bytes per pixel.
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same bytes on every run;
  // seed 0 starts from state 1.
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint8_t& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // Each byte is the top 8 bits of the next state.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

int max_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // 256 is one more than any difference two bytes can have, so a length mismatch fails any
  // tolerance of 255 or less; two empty spans give 0.
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

}  // namespace ovrin::vk::testing
