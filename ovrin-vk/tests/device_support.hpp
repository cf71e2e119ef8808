#pragma once
// Tests and benchmarks on a real Vulkan device: Mesa's lavapipe unless VK_ICD_FILENAMES names
// another driver. Pictures go up and down through host buffers on one command context.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ovrin-vk/commands.hpp"
#include "ovrin-vk/compute.hpp"
#include "ovrin-vk/context.hpp"
#include "ovrin-vk/image.hpp"

namespace ovrin::vk::testing {

// Points the loader at lavapipe when no driver was chosen; call before the first instance.
void prefer_lavapipe();

// A storage RGBA8 image that can be read back: the display picture's stand-in.
[[nodiscard]] GpuImage create_output_image(const SharedGpuContext& gpu, std::uint32_t width,
                                           std::uint32_t height);

// Moves bytes into and out of images, one submission each.
class Transfers {
 public:
  explicit Transfers(const SharedGpuContext& gpu);

  // Fills `image` (single plane) with tight rows of `bytes`, leaving it in `layout`.
  void upload(GpuImage& image, std::span<const std::uint8_t> bytes);
  // Fills the Y and UV images of a plane pair.
  void upload_planes(GpuImage& planes, std::span<const std::uint8_t> y,
                     std::span<const std::uint8_t> uv);
  [[nodiscard]] std::vector<std::uint8_t> download(GpuImage& image, std::uint32_t bytes_per_pixel);
  // Y plane, then UV plane, as tight bytes.
  [[nodiscard]] std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> download_planes(
      GpuImage& planes);

  CommandContext commands;

 private:
  void copy_in(GpuImage& image, VkImage target, VkExtent2D extent,
               std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> copy_out(GpuImage& image, VkImage source, VkExtent2D extent,
                                     std::size_t bytes);
  SharedGpuContext gpu_;
};

// A deterministic picture of noise.
[[nodiscard]] std::vector<std::uint8_t> noise_bgra(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t seed);

// Largest absolute difference of two equally long byte sequences; 256 when lengths differ.
[[nodiscard]] int max_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace ovrin::vk::testing
