#pragma once
// GPU pictures: dmabuf imports from the compositor and VA-API, display images exported to
// the window, device-local and host-visible allocations, layout tracking and ownership
// transfers between the compute family and the foreign family.

#include <array>
#include <cstdint>
#include <optional>
#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-va/surface.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ovrin-vk/context.hpp"
#include "ovrin-vk/error.hpp"
#include "ovrin-vk/vulkan.hpp"

namespace ovrin::vk {

// A picture on the GPU. Owned by one pipeline or cache; moved, never shared. Destroyed in
// this order: plane views, whole-image views, the image, the extra images, the memories.
struct GpuImage {
  explicit GpuImage(SharedGpuContext gpu) : context(std::move(gpu)) {}
  GpuImage(GpuImage&& other) noexcept;
  GpuImage& operator=(GpuImage&& other) noexcept;
  GpuImage(const GpuImage&) = delete;
  GpuImage& operator=(const GpuImage&) = delete;
  ~GpuImage();

  std::vector<VkImage> extra_images;  // the UV image of a separate-plane import
  std::vector<VkDeviceMemory> memories;
  std::vector<VkImageView> views;        // whole-image views
  std::vector<VkImageView> plane_views;  // Y (R8) first, UV (RG8) second
  SharedGpuContext context;
  VkImage image = VK_NULL_HANDLE;  // the Y image of a separate-plane import
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;  // as the last recorded barrier left it

 private:
  void release() noexcept;
};

// One single-object dmabuf picture. `fd` is not owned by the description.
struct DmabufDesc {
  std::uint64_t modifier = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t offset = 0;
  std::uint32_t stride = 0;
  int fd = -1;
  std::uint32_t fourcc = 0;
};

// An exported display picture: its description and the descriptor the caller now owns.
struct ExportedDmabuf {
  DmabufDesc desc;
  fd::UniqueFd fd;
};

// A buffer in host memory, mapped for its whole life.
class HostBuffer {
 public:
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&&) = delete;
  HostBuffer(const HostBuffer&) = delete;
  ~HostBuffer();

  [[nodiscard]] VkBuffer buffer() const { return buffer_; }
  [[nodiscard]] std::span<std::uint8_t> bytes() const { return {mapping_, length_}; }

 private:
  friend Result<HostBuffer> create_host_buffer(SharedGpuContext context,
                                               const VkBufferCreateInfo& info);
  explicit HostBuffer(SharedGpuContext context) : context_(std::move(context)) {}
  SharedGpuContext context_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  std::uint8_t* mapping_ = nullptr;
  std::size_t length_ = 0;
};

// ---- rules, without a device ----

// "AB24"/"XB24" are R8G8B8A8_UNORM, "AR24"/"XR24" B8G8R8A8_UNORM; others are refused.
[[nodiscard]] std::optional<VkFormat> capture_format(std::uint32_t fourcc);
// The four characters of a fourcc ("NV12").
[[nodiscard]] std::string fourcc_text(std::uint32_t fourcc);
[[nodiscard]] constexpr std::uint32_t make_fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// The lowest memory type allowed by `allowed_types` that has every `required` flag;
// `Unsupported` "no memory type for {flags}" otherwise.
[[nodiscard]] Result<std::uint32_t> find_memory_type(const VkPhysicalDeviceMemoryProperties& memory,
                                                     std::uint32_t allowed_types,
                                                     VkMemoryPropertyFlags required);
// Host-visible, coherent and cached when there is such a type, else visible and coherent.
[[nodiscard]] Result<std::uint32_t> find_host_memory_type(
    const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed_types);
// "DEVICE_LOCAL", "HOST_VISIBLE | HOST_COHERENT", "" for none.
[[nodiscard]] std::string memory_flag_names(VkMemoryPropertyFlags flags);

// The chroma plane of a separate-plane import: (width - width/2) x (height - height/2).
[[nodiscard]] VkExtent2D uv_plane_extent(std::uint32_t width, std::uint32_t height);

struct ModifierProperties {
  std::uint32_t memory_planes = 0;
  VkFormatFeatureFlags tiling_features = 0;
};
// How a combined NV12 import binds its memory: false for one object, true for one object
// per plane (disjoint); `Unsupported` with the reason when the surface cannot be imported.
[[nodiscard]] Result<bool> combined_import_layout(
    const va::ExportedSurface& surface, const std::optional<ModifierProperties>& modifier);
// `Unsupported` unless the surface has one object per plane, plane 0 in object 0.
[[nodiscard]] Result<void> separate_plane_layout(const va::ExportedSurface& surface);

// The barriers that `transition_image` (no families) or `transfer_image_ownership` records
// for the image and its extra image; none for a transition to the current layout.
struct ImageBarriers {
  std::array<VkImageMemoryBarrier2, 2> barriers{};
  std::uint32_t count = 0;
};
[[nodiscard]] ImageBarriers layout_barriers(
    const GpuImage& image, VkImageLayout new_layout,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> families);

// ---- recording ----

// A synchronization-2 barrier to `new_layout`; nothing when the image is already in it.
void transition_image(GpuImage& image, VkCommandBuffer command_buffer, VkImageLayout new_layout);
// The same barrier with a queue-family transfer, recorded even without a layout change.
void transfer_image_ownership(GpuImage& image, VkCommandBuffer command_buffer,
                              std::uint32_t source_family, std::uint32_t destination_family,
                              VkImageLayout new_layout);
// A global memory barrier: all commands' writes before all commands' reads and writes.
void record_memory_barrier(const GpuContext& context, VkCommandBuffer command_buffer);
// All commands' writes before host reads.
void record_host_read_barrier(const GpuContext& context, VkCommandBuffer command_buffer);
void record_copy_buffer_to_image(GpuImage& image, VkCommandBuffer command_buffer, VkBuffer buffer);
// Moves the image to the transfer-destination layout, then copies the whole buffer in.
void record_upload(GpuImage& image, VkCommandBuffer command_buffer, VkBuffer buffer);
// Followed by a barrier that makes the copy visible to host reads.
void record_copy_image_to_buffer(GpuImage& image, VkCommandBuffer command_buffer, VkBuffer buffer);

// ---- imports and creations ----

[[nodiscard]] Result<GpuImage> import_dmabuf_image(SharedGpuContext context,
                                                   const DmabufDesc& desc);
[[nodiscard]] Result<GpuImage> import_nv12_surface(SharedGpuContext context,
                                                   const va::ExportedSurface& surface,
                                                   bool storage);
[[nodiscard]] Result<GpuImage> import_nv12_planes(SharedGpuContext context,
                                                  const va::ExportedSurface& surface);
// Separate planes first, else the combined import without storage.
[[nodiscard]] Result<GpuImage> import_decoded_surface(SharedGpuContext context,
                                                      const va::ExportedSurface& surface);
// Exports each decoder surface, imports it with import_decoded_surface and closes the
// export's descriptors; the images in surface order, or the first error.
[[nodiscard]] Result<std::vector<GpuImage>> import_va_surfaces(
    SharedGpuContext context, std::span<const va::VaSurface> surfaces);

[[nodiscard]] Result<GpuImage> create_display_image(SharedGpuContext context, std::uint32_t width,
                                                    std::uint32_t height);
[[nodiscard]] Result<ExportedDmabuf> export_image_dmabuf(const GpuImage& image);
// One display image of a pool and its export. Dropping it destroys the image, then closes
// the exported descriptor.
struct DisplayEntry {
  ExportedDmabuf dmabuf;
  GpuImage image;
};
// `count` display images with their exports; the first error otherwise.
[[nodiscard]] Result<std::vector<DisplayEntry>> create_display_pool(SharedGpuContext context,
                                                                    std::uint32_t count,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height);
[[nodiscard]] Result<GpuImage> create_bgra_image(SharedGpuContext context, std::uint32_t width,
                                                 std::uint32_t height);
[[nodiscard]] Result<GpuImage> create_storage_image(SharedGpuContext context, std::uint32_t width,
                                                    std::uint32_t height);
[[nodiscard]] Result<GpuImage> create_nv12_video_image(SharedGpuContext context,
                                                       std::uint32_t width, std::uint32_t height,
                                                       VkImageUsageFlags usage,
                                                       const VkVideoProfileListInfoKHR& profiles);
// A stand-in for a separate-plane import on devices without dmabuf import: an R8 image
// and an RG8 chroma image of the same shape, in device-local memory, with `usage`.
[[nodiscard]] Result<GpuImage> create_plane_images(SharedGpuContext context, std::uint32_t width,
                                                   std::uint32_t height, VkImageUsageFlags usage);
[[nodiscard]] Result<HostBuffer> create_host_buffer(SharedGpuContext context,
                                                    const VkBufferCreateInfo& info);
// An exclusive buffer of `size` bytes with `usage`, `next` chained on its creation.
[[nodiscard]] Result<HostBuffer> create_host_buffer(SharedGpuContext context, VkDeviceSize size,
                                                    VkBufferUsageFlags usage, const void* next = nullptr);
[[nodiscard]] Result<VkImageView> create_view(const GpuContext& context, VkImage image,
                                              VkFormat format, VkImageAspectFlags aspect,
                                              VkImageUsageFlags usage);

// The memory-plane count and tiling features of `modifier` for `format`, when listed.
[[nodiscard]] std::optional<ModifierProperties> find_modifier_properties(const GpuContext& context,
                                                                         VkFormat format,
                                                                         std::uint64_t modifier);

}  // namespace ovrin::vk
