/*
 * Creates, imports, exports and frees the Vulkan images and host buffers the pipeline works on,
 * and records the barriers and copies that move those images between layouts, queue families and
 * host memory. Imports wrap dmabuf descriptors (single-plane capture frames and decoded NV12
 * surfaces) in images bound to imported memory. Creations allocate device-local memory, and
 * display images allocate memory that can be exported as a dmabuf. Each image builder moves the
 * context into a GpuImage first and stores every handle as soon as it exists, so an early failed
 * return frees all finished parts through GpuImage::release. GpuImage::layout holds the layout
 * last recorded, which the recording functions read and update.
 */
#include "ovrin-vk/image.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ovrin-log/log.hpp>
#include <system_error>

#include "log_targets.hpp"

namespace ovrin::vk {
namespace {

// The one external handle type used for every import and export in this file.
constexpr VkExternalMemoryHandleTypeFlagBits dmabuf_handle =
    VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;

tl::unexpected<Error> unsupported(std::string text) {
  return tl::unexpected(Error::unsupported(std::move(text)));
}

// Orders all earlier commands' memory accesses against all later ones on the first mip level and
// array layer of one aspect. Passing VK_QUEUE_FAMILY_IGNORED for both families leaves queue
// ownership unchanged, while two different families make the barrier one half of an ownership
// transfer.
VkImageMemoryBarrier2 image_barrier(VkImage image, VkImageLayout old_layout,
                                    VkImageLayout new_layout, VkImageAspectFlags aspect,
                                    std::uint32_t source_family, std::uint32_t destination_family) {
  VkImageMemoryBarrier2 barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = source_family;
  barrier.dstQueueFamilyIndex = destination_family;
  barrier.image = image;
  barrier.subresourceRange = {aspect, 0, 1, 0, 1};
  return barrier;
}

void record_barriers(GpuImage& image, VkCommandBuffer command_buffer, const ImageBarriers& barriers,
                     VkImageLayout new_layout) {
  // Nothing is recorded for an empty set. layout_barriers returns none only when the layout
  // already matches, so the tracked layout stays correct.
  if (barriers.count == 0) return;
  VkDependencyInfo dependency{};
  dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dependency.imageMemoryBarrierCount = barriers.count;
  dependency.pImageMemoryBarriers = barriers.barriers.data();
  image.context->fns.vkCmdPipelineBarrier2(command_buffer, &dependency);
  // The tracked layout follows what has been recorded, not what the GPU has run, so it is only
  // accurate if command buffers execute in the order they were recorded.
  image.layout = new_layout;
}

// Makes every command's writes visible to `stage` for `access`.
void record_writes_barrier(const GpuContext& gpu, VkCommandBuffer command_buffer,
                           VkPipelineStageFlags2 stage, VkAccessFlags2 access) {
  // Only writes are made available. Later reads and writes at `stage` then see them, while reads
  // before the barrier need no flushing.
  VkMemoryBarrier2 barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = stage;
  barrier.dstAccessMask = access;
  VkDependencyInfo dependency{};
  dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &barrier;
  gpu.fns.vkCmdPipelineBarrier2(command_buffer, &dependency);
}

// Lays a copy region over the image's full extent, colour aspect, tight rows.
VkBufferImageCopy full_region(const GpuImage& image) {
  // bufferOffset, bufferRowLength and bufferImageHeight stay zero, which Vulkan reads as data that
  // starts at offset 0 and is packed to the image extent. The copy covers mip 0 and layer 0 only.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {image.width, image.height, 1};
  return region;
}

// These are the parameters that differ between this file's 2D images. create_vk_image fixes one
// mip level, one layer and one sample per pixel, and chains `next` onto VkImageCreateInfo
// unchanged.
struct ImageSpec {
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VkImageCreateFlags flags = 0;
  VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
  VkImageUsageFlags usage = 0;
  const void* next = nullptr;
  std::span<const std::uint32_t> concurrent_families;  // exclusive when fewer than two
};

// Returns a bare handle with no memory bound, so the caller must store it in a GpuImage for it to
// be freed.
Result<VkImage> create_vk_image(const GpuContext& gpu, const ImageSpec& spec) {
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.pNext = spec.next;
  info.flags = spec.flags;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = spec.format;
  info.extent = {spec.width, spec.height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = spec.tiling;
  info.usage = spec.usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Two or more families let the image be used on each of them without ownership transfers. An
  // empty list or a single family keeps it exclusive to one queue family at a time.
  if (spec.concurrent_families.size() >= 2) {
    info.sharingMode = VK_SHARING_MODE_CONCURRENT;
    info.queueFamilyIndexCount = static_cast<std::uint32_t>(spec.concurrent_families.size());
    info.pQueueFamilyIndices = spec.concurrent_families.data();
  }
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image = VK_NULL_HANDLE;
  if (auto ok = check(gpu.fns.vkCreateImage(gpu.device, &info, nullptr, &image)); !ok)
    return fail(ok);
  return image;
}

// An image over dmabuf memory laid out by `modifier` and `planes`; `spec.next` is chained
// behind the modifier and external-memory records.
Result<VkImage> create_dmabuf_image(const GpuContext& gpu, ImageSpec spec, std::uint64_t modifier,
                                    std::span<const VkSubresourceLayout> planes) {
  // The resulting chain is VkImageCreateInfo, then the external-memory record, then the explicit
  // modifier record, then spec.next. These records live on this stack frame, which is why the
  // image is created before returning. spec is taken by value, so the caller's tiling and next
  // stay untouched.
  VkImageDrmFormatModifierExplicitCreateInfoEXT explicit_modifier{};
  explicit_modifier.sType = VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT;
  explicit_modifier.pNext = spec.next;
  explicit_modifier.drmFormatModifier = modifier;
  explicit_modifier.drmFormatModifierPlaneCount = static_cast<std::uint32_t>(planes.size());
  explicit_modifier.pPlaneLayouts = planes.data();
  VkExternalMemoryImageCreateInfo external{};
  external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
  external.pNext = &explicit_modifier;
  external.handleTypes = dmabuf_handle;
  spec.tiling = VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
  spec.next = &external;
  return create_vk_image(gpu, spec);
}

VkMemoryRequirements image_requirements(const GpuContext& gpu, VkImage image,
                                        VkImageAspectFlagBits plane = VK_IMAGE_ASPECT_NONE) {
  // The plane record is chained only when a plane aspect is given, as the disjoint NV12 import
  // does per memory plane. With VK_IMAGE_ASPECT_NONE the requirements of the whole image are
  // returned.
  VkImagePlaneMemoryRequirementsInfo plane_info{};
  plane_info.sType = VK_STRUCTURE_TYPE_IMAGE_PLANE_MEMORY_REQUIREMENTS_INFO;
  plane_info.planeAspect = plane;
  VkImageMemoryRequirementsInfo2 info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
  info.pNext = plane != VK_IMAGE_ASPECT_NONE ? &plane_info : nullptr;
  info.image = image;
  VkMemoryDedicatedRequirements dedicated{};
  dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
  VkMemoryRequirements2 requirements{};
  requirements.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
  requirements.pNext = &dedicated;
  gpu.fns.vkGetImageMemoryRequirements2(gpu.device, &info, &requirements);
  return requirements.memoryRequirements;
}

// Imports a dmabuf as memory for `image`; the caller's descriptor is never consumed.
Result<VkDeviceMemory> import_dmabuf_memory(const GpuContext& gpu, VkImage image,
                                            const VkMemoryRequirements& requirements, int fd,
                                            bool dedicated) {
  VkMemoryFdPropertiesKHR fd_properties{};
  fd_properties.sType = VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR;
  // Asks which memory types can hold this dmabuf. The chosen type must be allowed by both the
  // image and the descriptor: image bits 0b0110 and descriptor bits 0b0011 leave only type 1.
  if (auto ok = check(gpu.external_memory.vkGetMemoryFdPropertiesKHR(gpu.device, dmabuf_handle, fd,
                                                                     &fd_properties));
      !ok) {
    return fail(ok);
  }
  // A successful import hands its descriptor to the driver, so a close-on-exec duplicate is
  // imported and the caller keeps the original. If anything fails before the allocation succeeds,
  // UniqueFd closes the duplicate.
  fd::UniqueFd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!duplicate) {
    return tl::unexpected(Error::io(std::error_code(errno, std::generic_category()).message()));
  }
  auto type = find_memory_type(gpu.memory_properties,
                               requirements.memoryTypeBits & fd_properties.memoryTypeBits, 0);
  if (!type) return fail(type);
  VkMemoryDedicatedAllocateInfo dedicated_info{};
  dedicated_info.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
  dedicated_info.image = image;
  VkImportMemoryFdInfoKHR import{};
  import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
  import.pNext = dedicated ? &dedicated_info : nullptr;
  import.handleType = dmabuf_handle;
  import.fd = duplicate.get();
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate.pNext = &import;
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = *type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (auto ok = check(gpu.fns.vkAllocateMemory(gpu.device, &allocate, nullptr, &memory)); !ok) {
    return fail(ok);
  }
  (void)duplicate.release();  // the memory owns it now
  return memory;
}

// Binds `memory` at offset 0 and returns the check result of the bind call.
Result<void> bind(const GpuContext& gpu, VkImage image, VkDeviceMemory memory) {
  VkBindImageMemoryInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO;
  info.image = image;
  info.memory = memory;
  return check(gpu.fns.vkBindImageMemory2(gpu.device, 1, &info));
}

// Allocates device-local memory for the image (dedicated when `next` asks for more) and
// binds it.
Result<VkDeviceMemory> allocate_device_local(const GpuContext& gpu, VkImage image,
                                             const void* next = nullptr) {
  const VkMemoryRequirements requirements = image_requirements(gpu, image);
  // Takes the lowest device-local type that the image allows, and fails with an unsupported error
  // when there is none.
  auto type = find_memory_type(gpu.memory_properties, requirements.memoryTypeBits,
                               VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) return fail(type);
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate.pNext = next;
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = *type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (auto ok = check(gpu.fns.vkAllocateMemory(gpu.device, &allocate, nullptr, &memory)); !ok) {
    return fail(ok);
  }
  // A failed bind frees the allocation here, because it is not yet in any GpuImage's memories and
  // release could not reach it.
  if (auto ok = bind(gpu, image, memory); !ok) {
    gpu.fns.vkFreeMemory(gpu.device, memory, nullptr);
    return fail(ok);
  }
  return memory;
}

// Storing the view in `list` (picture's views or plane_views) lets release destroy it. A failed
// creation adds nothing and passes the error on.
Result<void> add_view(GpuImage& picture, std::vector<VkImageView>& list, VkImage image,
                      VkFormat format, VkImageAspectFlags aspect, VkImageUsageFlags usage) {
  auto view = create_view(*picture.context, image, format, aspect, usage);
  if (!view) return fail(view);
  list.push_back(*view);
  return {};
}

// The Y (R8, plane 0) and UV (RG8, plane 1) views of a two-plane image.
Result<void> add_plane_views(GpuImage& picture, VkImageUsageFlags usage) {
  // Plane-aspect views in single-plane formats need an image that allows other view formats. Both
  // callers create their NV12 image with VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT. The Y view is stored
  // before the UV view, so plane_views lists Y first.
  if (auto ok = add_view(picture, picture.plane_views, picture.image, VK_FORMAT_R8_UNORM,
                         VK_IMAGE_ASPECT_PLANE_0_BIT, usage);
      !ok) {
    return ok;
  }
  return add_view(picture, picture.plane_views, picture.image, VK_FORMAT_R8G8_UNORM,
                  VK_IMAGE_ASPECT_PLANE_1_BIT, usage);
}

// An image of `spec` in device-local memory, without views.
Result<GpuImage> create_local_image(SharedGpuContext context, const ImageSpec& spec) {
  // The context moves into the picture first, so every later failed return frees through release.
  GpuImage picture(std::move(context));
  const GpuContext& gpu = *picture.context;
  auto image = create_vk_image(gpu, spec);
  if (!image) return fail(image);
  // The handle is stored before memory is allocated, so a failed allocation still destroys the
  // image.
  picture.image = *image;
  picture.format = spec.format;
  picture.width = spec.width;
  picture.height = spec.height;
  auto memory = allocate_device_local(gpu, picture.image);
  if (!memory) return fail(memory);
  picture.memories.push_back(*memory);
  return picture;
}

// The compute and encode families when both exist and differ: those images are shared.
std::vector<std::uint32_t> sharing_families(const GpuContext& gpu) {
  // With no separate encode family, or an encode family equal to the compute family, the empty
  // list keeps the images exclusive.
  if (gpu.families.encode && *gpu.families.encode != gpu.compute_family) {
    return {gpu.compute_family, *gpu.families.encode};
  }
  return {};
}

VkSubresourceLayout plane_layout(const va::PlaneLayout& plane) {
  // Only the offset and row pitch come from the export. size, arrayPitch and depthPitch stay zero.
  VkSubresourceLayout layout{};
  layout.offset = plane.offset;
  layout.rowPitch = plane.pitch;
  return layout;
}

// One single-plane image of a separate-plane import, with its memory bound.
Result<void> import_plane(GpuImage& picture, VkImage& image, VkFormat format, VkExtent2D extent,
                          const va::ExportedSurface& surface, std::uint32_t plane_index,
                          std::span<const std::uint32_t> families) {
  const GpuContext& gpu = *picture.context;
  const va::PlaneLayout& plane = surface.planes[plane_index];
  // The single-plane image needs a modifier that this format supports with exactly one memory
  // plane and with sampling. Otherwise the error names the format and prints the modifier in hex.
  const auto modifier = find_modifier_properties(gpu, format, surface.modifier);
  if (!modifier || modifier->memory_planes != 1 ||
      (modifier->tiling_features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) == 0) {
    return unsupported(fmt::format("{} with modifier {:#x} requires one sampleable memory plane",
                                   format == VK_FORMAT_R8_UNORM ? "R8_UNORM" : "R8G8_UNORM",
                                   surface.modifier));
  }
  const VkSubresourceLayout layout = plane_layout(plane);
  ImageSpec spec;
  spec.format = format;
  spec.width = extent.width;
  spec.height = extent.height;
  spec.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  spec.concurrent_families = families;
  auto created = create_dmabuf_image(gpu, spec, surface.modifier, {&layout, 1});
  if (!created) return fail(created);
  // `image` refers into the picture (picture.image or a slot in extra_images), so once the handle
  // is written here any later failure still destroys it.
  image = *created;
  auto memory = import_dmabuf_memory(gpu, image, image_requirements(gpu, image),
                                     surface.fds[plane.object].get(), true);
  if (!memory) return fail(memory);
  // The memory is recorded before binding, so a failed bind still frees it.
  picture.memories.push_back(*memory);
  if (auto ok = bind(gpu, image, *memory); !ok) return ok;
  return add_view(picture, picture.plane_views, image, format, VK_IMAGE_ASPECT_COLOR_BIT,
                  VK_IMAGE_USAGE_SAMPLED_BIT);
}

}  // namespace

// ---- GpuImage and HostBuffer ----

GpuImage::GpuImage(GpuImage&& other) noexcept
    : extra_images(std::move(other.extra_images)),
      memories(std::move(other.memories)),
      views(std::move(other.views)),
      plane_views(std::move(other.plane_views)),
      context(std::move(other.context)),
      image(std::exchange(other.image, VK_NULL_HANDLE)),
      format(other.format),
      width(other.width),
      height(other.height),
      aspect(other.aspect),
      layout(other.layout) {
  // A moved-from vector is only guaranteed to be valid, not empty, so these vectors are cleared to
  // leave the source holding no handles.
  other.extra_images.clear();
  other.memories.clear();
  other.views.clear();
  other.plane_views.clear();
}

GpuImage& GpuImage::operator=(GpuImage&& other) noexcept {
  // Self-assignment is skipped, because release would destroy the very handles about to be taken.
  if (this != &other) {
    // This image's own handles are freed with its own context before the other image's handles are
    // adopted.
    release();
    extra_images = std::exchange(other.extra_images, {});
    memories = std::exchange(other.memories, {});
    views = std::exchange(other.views, {});
    plane_views = std::exchange(other.plane_views, {});
    context = std::move(other.context);
    image = std::exchange(other.image, VK_NULL_HANDLE);
    format = other.format;
    width = other.width;
    height = other.height;
    aspect = other.aspect;
    layout = other.layout;
  }
  return *this;
}

GpuImage::~GpuImage() { release(); }

void GpuImage::release() noexcept {
  // Without a context nothing can be destroyed, so an image that has already been released skips
  // all of this.
  if (!context) return;
  const GpuContext& gpu = *context;
  // Views go first, then images, then memory, so no object is destroyed while something created
  // from it remains. Extra image slots that are still null, left by a plane import that failed
  // before writing its handle, are skipped.
  for (VkImageView view : plane_views) gpu.fns.vkDestroyImageView(gpu.device, view, nullptr);
  for (VkImageView view : views) gpu.fns.vkDestroyImageView(gpu.device, view, nullptr);
  if (image != VK_NULL_HANDLE) gpu.fns.vkDestroyImage(gpu.device, image, nullptr);
  for (VkImage extra : extra_images) {
    if (extra != VK_NULL_HANDLE) gpu.fns.vkDestroyImage(gpu.device, extra, nullptr);
  }
  for (VkDeviceMemory memory : memories) gpu.fns.vkFreeMemory(gpu.device, memory, nullptr);
  plane_views.clear();
  views.clear();
  extra_images.clear();
  memories.clear();
  image = VK_NULL_HANDLE;
  // After this, the image has no context and empty lists, so a second release or the destructor
  // does nothing.
  context.reset();
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : context_(std::move(other.context_)),
      buffer_(std::exchange(other.buffer_, VK_NULL_HANDLE)),
      memory_(std::exchange(other.memory_, VK_NULL_HANDLE)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

HostBuffer::~HostBuffer() {
  // Each handle below is checked on its own, because create_host_buffer can fail after any step
  // and leave the later handles null.
  if (!context_) return;
  const GpuContext& gpu = *context_;
  // The mapping is undone before its memory is freed.
  if (mapping_ != nullptr) gpu.fns.vkUnmapMemory(gpu.device, memory_);
  if (buffer_ != VK_NULL_HANDLE) gpu.fns.vkDestroyBuffer(gpu.device, buffer_, nullptr);
  if (memory_ != VK_NULL_HANDLE) gpu.fns.vkFreeMemory(gpu.device, memory_, nullptr);
}

// ---- rules ----

std::optional<VkFormat> capture_format(std::uint32_t fourcc) {
  // The alpha and X variants of each channel order map to the same Vulkan format. Any other code
  // yields nullopt, which import_dmabuf_image reports as unsupported.
  switch (fourcc) {
    case make_fourcc('A', 'B', '2', '4'):
    case make_fourcc('X', 'B', '2', '4'):
      return VK_FORMAT_R8G8B8A8_UNORM;
    case make_fourcc('A', 'R', '2', '4'):
    case make_fourcc('X', 'R', '2', '4'):
      return VK_FORMAT_B8G8R8A8_UNORM;
    default:
      return std::nullopt;
  }
}

std::string fourcc_text(std::uint32_t fourcc) {
  std::string text;
  // Bytes are read from the lowest one upward. The fallback's {:#010x} prints "0x" followed by
  // eight hex digits.
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = static_cast<char>((fourcc >> shift) & 0xFF);
    // A code is four printable characters; anything else shows as its hex value.
    if (c < 0x20 || c > 0x7E) return fmt::format("{:#010x}", fourcc);
    text.push_back(c);
  }
  return text;
}

std::string memory_flag_names(VkMemoryPropertyFlags flags) {
  static constexpr std::pair<VkMemoryPropertyFlagBits, std::string_view> names[] = {
      {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "DEVICE_LOCAL"},
      {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, "HOST_VISIBLE"},
      {VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, "HOST_COHERENT"},
      {VK_MEMORY_PROPERTY_HOST_CACHED_BIT, "HOST_CACHED"},
      {VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, "LAZILY_ALLOCATED"},
      {VK_MEMORY_PROPERTY_PROTECTED_BIT, "PROTECTED"},
  };
  // Set bits are joined in the table's order, so DEVICE_LOCAL with HOST_VISIBLE gives
  // "DEVICE_LOCAL | HOST_VISIBLE". Flags of 0, or only bits missing from the table, give an empty
  // string.
  std::string text;
  for (const auto& [bit, name] : names) {
    if ((flags & bit) == 0) continue;
    if (!text.empty()) text += " | ";
    text += name;
  }
  return text;
}

Result<std::uint32_t> find_memory_type(const VkPhysicalDeviceMemoryProperties& memory,
                                       std::uint32_t allowed_types,
                                       VkMemoryPropertyFlags required) {
  // Returns the lowest index set in allowed_types whose flags include every bit of `required`. The
  // i < 32 bound keeps the shift inside the 32-bit mask. With allowed 0b0110, type 1 lacking
  // DEVICE_LOCAL and type 2 having it, a search for DEVICE_LOCAL returns 2. A required value of 0
  // takes the lowest allowed type.
  for (std::uint32_t i = 0; i < memory.memoryTypeCount && i < 32; ++i) {
    if ((allowed_types & (1u << i)) != 0 &&
        (memory.memoryTypes[i].propertyFlags & required) == required) {
      return i;
    }
  }
  return unsupported(fmt::format("no memory type for {}", memory_flag_names(required)));
}

Result<std::uint32_t> find_host_memory_type(const VkPhysicalDeviceMemoryProperties& memory,
                                            std::uint32_t allowed_types) {
  constexpr VkMemoryPropertyFlags visible =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // Cached host memory is tried first. If no type fits, any visible and coherent type is taken,
  // and only the second search's error is returned.
  if (auto cached =
          find_memory_type(memory, allowed_types, visible | VK_MEMORY_PROPERTY_HOST_CACHED_BIT)) {
    return cached;
  }
  return find_memory_type(memory, allowed_types, visible);
}

VkExtent2D uv_plane_extent(std::uint32_t width, std::uint32_t height) {
  // Each half is rounded up, so odd sizes keep a chroma sample for the last column and row: 1920
  // by 1080 gives 960 by 540, and 1921 by 1081 gives 961 by 541.
  return {width - width / 2, height - height / 2};
}

Result<bool> combined_import_layout(const va::ExportedSurface& surface,
                                    const std::optional<ModifierProperties>& modifier) {
  // The surface must have two planes and a modifier that the combined NV12 format supports with
  // exactly two memory planes. The result is false when both planes sit in one dmabuf object,
  // bound as one memory, and true when each plane has its own object, bound disjoint. Any other
  // arrangement of objects is unsupported.
  if (surface.planes.size() != 2) {
    return unsupported(
        fmt::format("surface exported with {} planes; NV12 has two", surface.planes.size()));
  }
  if (!modifier) {
    return unsupported(fmt::format("NV12 with modifier {:#x} is not importable", surface.modifier));
  }
  if (modifier->memory_planes != 2) {
    return unsupported(fmt::format("NV12 with modifier {:#x} has {} memory planes",
                                   surface.modifier, modifier->memory_planes));
  }
  const auto& planes = surface.planes;
  if (surface.fds.size() == 1 && planes[0].object == 0 && planes[1].object == 0) return false;
  if (surface.fds.size() == 2 && planes[0].object == 0 && planes[1].object == 1) {
    // A per-plane export can only be bound disjoint, which the modifier must allow.
    if ((modifier->tiling_features & VK_FORMAT_FEATURE_DISJOINT_BIT) == 0) {
      return unsupported(fmt::format(
          "NV12 with modifier {:#x} is exported per plane but cannot be imported disjoint",
          surface.modifier));
    }
    return true;
  }
  return unsupported(
      fmt::format("surface exported as {} dmabuf objects; one, or one per plane, is supported",
                  surface.fds.size()));
}

Result<void> separate_plane_layout(const va::ExportedSurface& surface) {
  // Accepts only two descriptors with plane 0 in object 0 and plane 1 in object 1, the same
  // arrangement that combined_import_layout treats as disjoint.
  if (surface.fds.size() == 2 && surface.planes.size() == 2 && surface.planes[0].object == 0 &&
      surface.planes[1].object == 1) {
    return {};
  }
  return unsupported("per-plane import needs one dmabuf per plane");
}

ImageBarriers layout_barriers(const GpuImage& image, VkImageLayout new_layout,
                              std::optional<std::pair<std::uint32_t, std::uint32_t>> families) {
  ImageBarriers result;
  // A change to the current layout needs no barrier. An ownership transfer is recorded even when
  // the layout stays the same, because the queue family changes.
  if (!families && image.layout == new_layout) return result;
  const auto [source, destination] =
      families.value_or(std::pair{VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED});
  // The main image takes the first slot. Extra plane images follow with the same old layout, since
  // one tracked layout covers them all, and the loop stops once the fixed array is full.
  result.barriers[result.count++] =
      image_barrier(image.image, image.layout, new_layout, image.aspect, source, destination);
  for (VkImage extra : image.extra_images) {
    if (result.count == result.barriers.size()) break;
    result.barriers[result.count++] =
        image_barrier(extra, image.layout, new_layout, image.aspect, source, destination);
  }
  return result;
}

// ---- recording ----

void transition_image(GpuImage& image, VkCommandBuffer command_buffer, VkImageLayout new_layout) {
  // No families are passed, so the barriers keep ownership and are empty when the layout already
  // matches.
  record_barriers(image, command_buffer, layout_barriers(image, new_layout, std::nullopt),
                  new_layout);
}

void transfer_image_ownership(GpuImage& image, VkCommandBuffer command_buffer,
                              std::uint32_t source_family, std::uint32_t destination_family,
                              VkImageLayout new_layout) {
  // This records one half of a queue family transfer. Vulkan needs a matching barrier on the other
  // family's queue before the image can be used there.
  record_barriers(image, command_buffer,
                  layout_barriers(image, new_layout, std::pair{source_family, destination_family}),
                  new_layout);
}

void record_memory_barrier(const GpuContext& context, VkCommandBuffer command_buffer) {
  // Orders every earlier write in the command buffer before every later read or write, for all
  // resources, at the cost of a full stall.
  record_writes_barrier(context, command_buffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                        VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

void record_copy_buffer_to_image(GpuImage& image, VkCommandBuffer command_buffer, VkBuffer buffer) {
  const VkBufferImageCopy region = full_region(image);
  // The copy uses the tracked layout, so the image must already be in TRANSFER_DST_OPTIMAL or
  // GENERAL, as record_upload arranges.
  image.context->fns.vkCmdCopyBufferToImage(command_buffer, buffer, image.image, image.layout, 1,
                                            &region);
}

void record_upload(GpuImage& image, VkCommandBuffer command_buffer, VkBuffer buffer) {
  // The transition comes first so the copy records against TRANSFER_DST_OPTIMAL.
  transition_image(image, command_buffer, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  record_copy_buffer_to_image(image, command_buffer, buffer);
}

void record_copy_image_to_buffer(GpuImage& image, VkCommandBuffer command_buffer, VkBuffer buffer) {
  const GpuContext& gpu = *image.context;
  const VkBufferImageCopy region = full_region(image);
  // The image must already be in a layout that allows transfer reads. The barrier that follows
  // makes the buffer's contents visible to host reads once the submission has been waited on.
  gpu.fns.vkCmdCopyImageToBuffer(command_buffer, image.image, image.layout, buffer, 1, &region);
  record_host_read_barrier(gpu, command_buffer);
}

void record_host_read_barrier(const GpuContext& context, VkCommandBuffer command_buffer) {
  record_writes_barrier(context, command_buffer, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

// ---- imports ----

Result<VkImageView> create_view(const GpuContext& context, VkImage image, VkFormat format,
                                VkImageAspectFlags aspect, VkImageUsageFlags usage) {
  // The usage record limits the view to `usage`, which may be narrower than the image's usage, for
  // example a sampled-only view of an image that also allows storage.
  VkImageViewUsageCreateInfo usage_info{};
  usage_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
  usage_info.usage = usage;
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.pNext = &usage_info;
  info.image = image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = format;
  info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                     VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  info.subresourceRange = {aspect, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (auto ok = check(context.fns.vkCreateImageView(context.device, &info, nullptr, &view)); !ok) {
    return fail(ok);
  }
  return view;
}

std::optional<ModifierProperties> find_modifier_properties(const GpuContext& context,
                                                           VkFormat format,
                                                           std::uint64_t modifier) {
  // The first query only counts the modifiers that this format supports, because no array is
  // attached yet. The second query fills an array of that size, and the resize keeps the count the
  // driver actually wrote.
  VkDrmFormatModifierPropertiesListEXT list{};
  list.sType = VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_EXT;
  VkFormatProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
  properties.pNext = &list;
  context.instance_fns.vkGetPhysicalDeviceFormatProperties2(context.physical_device, format,
                                                            &properties);
  std::vector<VkDrmFormatModifierPropertiesEXT> entries(list.drmFormatModifierCount);
  list.pDrmFormatModifierProperties = entries.data();
  context.instance_fns.vkGetPhysicalDeviceFormatProperties2(context.physical_device, format,
                                                            &properties);
  entries.resize(list.drmFormatModifierCount);
  for (const auto& entry : entries) {
    if (entry.drmFormatModifier == modifier) {
      return ModifierProperties{entry.drmFormatModifierPlaneCount,
                                entry.drmFormatModifierTilingFeatures};
    }
  }
  // nullopt means the device lists no such modifier for this format, which every caller reports as
  // unsupported.
  return std::nullopt;
}

Result<GpuImage> import_dmabuf_image(SharedGpuContext context, const DmabufDesc& desc) {
  const auto format = capture_format(desc.fourcc);
  // Only the four codes that capture_format accepts can be imported. The error shows the code as
  // text, or as hex when it is not printable.
  if (!format) return unsupported(fmt::format("capture format {}", fourcc_text(desc.fourcc)));
  GpuImage picture(std::move(context));
  const GpuContext& gpu = *picture.context;
  // The single plane's offset and row pitch come straight from the descriptor.
  VkSubresourceLayout layout{};
  layout.offset = desc.offset;
  layout.rowPitch = desc.stride;
  ImageSpec spec;
  spec.format = *format;
  spec.width = desc.width;
  spec.height = desc.height;
  spec.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  auto image = create_dmabuf_image(gpu, spec, desc.modifier, {&layout, 1});
  if (!image) return fail(image);
  picture.image = *image;
  picture.format = *format;
  picture.width = desc.width;
  picture.height = desc.height;
  // The import is dedicated to this image. desc.fd stays open and owned by the caller.
  auto memory = import_dmabuf_memory(gpu, picture.image, image_requirements(gpu, picture.image),
                                     desc.fd, true);
  if (!memory) return fail(memory);
  picture.memories.push_back(*memory);
  if (auto ok = bind(gpu, picture.image, *memory); !ok) return fail(ok);
  if (auto ok = add_view(picture, picture.views, picture.image, *format, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_USAGE_SAMPLED_BIT);
      !ok) {
    return fail(ok);
  }
  return picture;
}

Result<GpuImage> import_nv12_surface(SharedGpuContext context, const va::ExportedSurface& surface,
                                     bool storage) {
  // The modifier is checked against the combined NV12 format. The resulting `disjoint` is true
  // when each plane arrives in its own descriptor.
  const auto disjoint = combined_import_layout(
      surface,
      find_modifier_properties(*context, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, surface.modifier));
  if (!disjoint) return fail(disjoint);
  GpuImage picture(std::move(context));
  const GpuContext& gpu = *picture.context;
  // Storage is added to the image and its plane views only on request. import_decoded_surface
  // requests sampling alone.
  const VkImageUsageFlags view_usage =
      VK_IMAGE_USAGE_SAMPLED_BIT | (storage ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
  const VkFormat plane_formats[2] = {VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM};
  // Lists the two plane view formats, which the mutable-format image is then allowed to be viewed
  // in.
  VkImageFormatListCreateInfo format_list{};
  format_list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
  format_list.viewFormatCount = 2;
  format_list.pViewFormats = plane_formats;
  const VkSubresourceLayout layouts[2] = {plane_layout(surface.planes[0]),
                                          plane_layout(surface.planes[1])};
  const auto families = sharing_families(gpu);
  ImageSpec spec;
  spec.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  spec.width = surface.width;
  spec.height = surface.height;
  // DISJOINT lets each plane be bound to its own memory, which a per-plane export needs.
  spec.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT |
               (*disjoint ? VK_IMAGE_CREATE_DISJOINT_BIT : 0);
  spec.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | view_usage;
  spec.next = &format_list;
  spec.concurrent_families = families;
  auto image = create_dmabuf_image(gpu, spec, surface.modifier, layouts);
  if (!image) return fail(image);
  picture.image = *image;
  picture.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  picture.width = surface.width;
  picture.height = surface.height;
  // A single dedicated import from the one descriptor backs both planes.
  if (!*disjoint) {
    auto memory = import_dmabuf_memory(gpu, picture.image, image_requirements(gpu, picture.image),
                                       surface.fds[0].get(), true);
    if (!memory) return fail(memory);
    picture.memories.push_back(*memory);
    if (auto ok = bind(gpu, picture.image, *memory); !ok) return fail(ok);
  } else {
    // Each memory plane gets its own requirements, its own non-dedicated import and its own bind
    // record. Both memories go into picture.memories before the single bind call, so any failure
    // still frees them.
    const VkImageAspectFlagBits aspects[2] = {VK_IMAGE_ASPECT_MEMORY_PLANE_0_BIT_EXT,
                                              VK_IMAGE_ASPECT_MEMORY_PLANE_1_BIT_EXT};
    VkBindImagePlaneMemoryInfo plane_infos[2]{};
    VkBindImageMemoryInfo binds[2]{};
    for (std::uint32_t i = 0; i < 2; ++i) {
      auto memory = import_dmabuf_memory(gpu, picture.image,
                                         image_requirements(gpu, picture.image, aspects[i]),
                                         surface.fds[i].get(), false);
      if (!memory) return fail(memory);
      picture.memories.push_back(*memory);
      plane_infos[i].sType = VK_STRUCTURE_TYPE_BIND_IMAGE_PLANE_MEMORY_INFO;
      plane_infos[i].planeAspect = aspects[i];
      binds[i].sType = VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO;
      binds[i].pNext = &plane_infos[i];
      binds[i].image = picture.image;
      binds[i].memory = *memory;
    }
    if (auto ok = check(gpu.fns.vkBindImageMemory2(gpu.device, 2, binds)); !ok) return fail(ok);
  }
  if (auto ok = add_plane_views(picture, view_usage); !ok) return fail(ok);
  // The surface's content survives the first barrier.
  picture.layout = VK_IMAGE_LAYOUT_GENERAL;
  return picture;
}

// Builds the NV12 picture from two single-plane images: Y at full size becomes picture.image, UV
// at half size rounded up goes into extra_images, and both views go into plane_views, Y first.
// picture.format names the combined format even though no image has it.
Result<GpuImage> import_nv12_planes(SharedGpuContext context, const va::ExportedSurface& surface) {
  if (auto ok = separate_plane_layout(surface); !ok) return fail(ok);
  GpuImage picture(std::move(context));
  const auto families = sharing_families(*picture.context);
  picture.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  picture.width = surface.width;
  picture.height = surface.height;
  if (auto ok = import_plane(picture, picture.image, VK_FORMAT_R8_UNORM,
                             {surface.width, surface.height}, surface, 0, families);
      !ok) {
    return fail(ok);
  }
  // The null slot is pushed first so that import_plane writes the UV handle straight into the
  // vector, where release finds it even if the import fails later.
  picture.extra_images.push_back(VK_NULL_HANDLE);
  if (auto ok = import_plane(picture, picture.extra_images.back(), VK_FORMAT_R8G8_UNORM,
                             uv_plane_extent(surface.width, surface.height), surface, 1, families);
      !ok) {
    return fail(ok);
  }
  // As in the combined import, GENERAL rather than UNDEFINED keeps the first barrier from
  // discarding the decoded pixels.
  picture.layout = VK_IMAGE_LAYOUT_GENERAL;
  return picture;
}

Result<GpuImage> import_decoded_surface(SharedGpuContext context,
                                        const va::ExportedSurface& surface) {
  // The context is copied for the first attempt so that it can still be moved into the fallback.
  auto planes = import_nv12_planes(context, surface);
  if (planes) return planes;
  // A warning is logged only when the export had the per-plane layout, meaning the import itself
  // failed. Other layouts fall through to the combined import without a warning.
  if (separate_plane_layout(surface)) {
    log_pipeline.warn("separate-plane import failed; trying the combined NV12 import",
                      ovrin::log::kv("error", planes.error().message()));
  }
  return import_nv12_surface(std::move(context), surface, false);
}

Result<std::vector<GpuImage>> import_va_surfaces(SharedGpuContext context,
                                                 std::span<const va::VaSurface> surfaces) {
  std::vector<GpuImage> images;
  images.reserve(surfaces.size());
  for (const va::VaSurface& surface : surfaces) {
    // The export's descriptors close when it goes, whether the import worked or not.
    auto exported = va::export_va_surface(surface);
    // A failed export becomes a Va error. The first failing surface discards every image imported
    // so far.
    if (!exported) return tl::unexpected(Error::va(std::move(exported.error())));
    auto image = import_decoded_surface(context, *exported);
    if (!image) return fail(image);
    images.push_back(std::move(*image));
  }
  return images;
}

// ---- creations ----

Result<GpuImage> create_display_image(SharedGpuContext context, std::uint32_t width,
                                      std::uint32_t height) {
  GpuImage picture(std::move(context));
  const GpuContext& gpu = *picture.context;
  // Both channel orders are listed because the image is created as BGRA but viewed as RGBA below.
  const VkFormat formats[2] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
  VkImageFormatListCreateInfo format_list{};
  format_list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
  format_list.viewFormatCount = 2;
  format_list.pViewFormats = formats;
  // The linear modifier is the only one offered, so the driver must lay the image out linearly.
  const std::uint64_t linear = 0;
  VkImageDrmFormatModifierListCreateInfoEXT modifiers{};
  modifiers.sType = VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_LIST_CREATE_INFO_EXT;
  modifiers.pNext = &format_list;
  modifiers.drmFormatModifierCount = 1;
  modifiers.pDrmFormatModifiers = &linear;
  VkExternalMemoryImageCreateInfo external{};
  external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
  external.pNext = &modifiers;
  external.handleTypes = dmabuf_handle;
  ImageSpec spec;
  spec.format = VK_FORMAT_B8G8R8A8_UNORM;
  spec.width = width;
  spec.height = height;
  // MUTABLE_FORMAT together with the format list permits the RGBA view of this BGRA image.
  spec.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  spec.tiling = VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
  spec.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  spec.next = &external;
  auto image = create_vk_image(gpu, spec);
  if (!image) return fail(image);
  picture.image = *image;
  picture.format = VK_FORMAT_B8G8R8A8_UNORM;
  picture.width = width;
  picture.height = height;
  VkMemoryDedicatedAllocateInfo dedicated{};
  dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
  dedicated.image = picture.image;
  VkExportMemoryAllocateInfo export_info{};
  export_info.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
  export_info.pNext = &dedicated;
  // The memory is dedicated to this image and exportable as a dmabuf, which export_image_dmabuf
  // later turns into a descriptor.
  export_info.handleTypes = dmabuf_handle;
  auto memory = allocate_device_local(gpu, picture.image, &export_info);
  if (!memory) return fail(memory);
  picture.memories.push_back(*memory);
  // The recombine shader writes blue, green, red, alpha in that byte order through it.
  if (auto ok = add_view(picture, picture.views, picture.image, VK_FORMAT_R8G8B8A8_UNORM,
                         VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_USAGE_STORAGE_BIT);
      !ok) {
    return fail(ok);
  }
  return picture;
}

Result<ExportedDmabuf> export_image_dmabuf(const GpuImage& image) {
  const GpuContext& gpu = *image.context;
  VkMemoryGetFdInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
  // Exports the first memory object, which for a display image is its only one, as a new
  // descriptor.
  info.memory = image.memories.front();
  info.handleType = dmabuf_handle;
  int raw_fd = -1;
  if (auto ok = check(gpu.external_memory.vkGetMemoryFdKHR(gpu.device, &info, &raw_fd)); !ok) {
    return fail(ok);
  }
  // The descriptor is owned by `exported` from here on, so a failed modifier query closes it.
  ExportedDmabuf exported{{}, fd::UniqueFd(raw_fd)};
  VkImageDrmFormatModifierPropertiesEXT modifier{};
  modifier.sType = VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_PROPERTIES_EXT;
  if (auto ok = check(gpu.external_memory.vkGetImageDrmFormatModifierPropertiesEXT(
          gpu.device, image.image, &modifier));
      !ok) {
    return fail(ok);
  }
  // Offset and pitch come from memory plane 0, the only plane of the linear BGRA image, and are
  // narrowed to 32 bits.
  const VkImageSubresource plane{VK_IMAGE_ASPECT_MEMORY_PLANE_0_BIT_EXT, 0, 0};
  VkSubresourceLayout layout{};
  gpu.fns.vkGetImageSubresourceLayout(gpu.device, image.image, &plane, &layout);
  // desc borrows the raw descriptor held in exported.fd, so it is valid only while the
  // ExportedDmabuf lives. The XR24 code maps back to B8G8R8A8_UNORM through capture_format.
  exported.desc = {modifier.drmFormatModifier,
                   image.width,
                   image.height,
                   static_cast<std::uint32_t>(layout.offset),
                   static_cast<std::uint32_t>(layout.rowPitch),
                   exported.fd.get(),
                   make_fourcc('X', 'R', '2', '4')};
  return exported;
}

Result<std::vector<DisplayEntry>> create_display_pool(SharedGpuContext context, std::uint32_t count,
                                                      std::uint32_t width, std::uint32_t height) {
  // Entries made before a failure close their descriptors as the list goes.
  std::vector<DisplayEntry> pool;
  // Each entry keeps an image together with the descriptor that exports it. A count of 0 yields an
  // empty pool.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto image = create_display_image(context, width, height);
    if (!image) return fail(image);
    auto exported = export_image_dmabuf(*image);
    if (!exported) return fail(exported);
    pool.push_back(DisplayEntry{std::move(*exported), std::move(*image)});
  }
  return pool;
}

Result<GpuImage> create_bgra_image(SharedGpuContext context, std::uint32_t width,
                                   std::uint32_t height) {
  ImageSpec spec;
  spec.format = VK_FORMAT_B8G8R8A8_UNORM;
  spec.width = width;
  spec.height = height;
  // The image can be filled by a transfer, as record_upload does, and then sampled through its
  // single colour view.
  spec.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  auto picture = create_local_image(std::move(context), spec);
  if (!picture) return picture;
  if (auto ok = add_view(*picture, picture->views, picture->image, spec.format,
                         VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_USAGE_SAMPLED_BIT);
      !ok) {
    return fail(ok);
  }
  return picture;
}

Result<GpuImage> create_storage_image(SharedGpuContext context, std::uint32_t width,
                                      std::uint32_t height) {
  // An NV12 image shared between the compute and encode families when they differ. MUTABLE_FORMAT
  // allows the R8 and RG8 plane views, and EXTENDED_USAGE allows view usage such as storage that
  // the multi-planar format itself may not support.
  const auto families = sharing_families(*context);
  ImageSpec spec;
  spec.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  spec.width = width;
  spec.height = height;
  spec.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
  spec.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  spec.concurrent_families = families;
  auto picture = create_local_image(std::move(context), spec);
  if (!picture) return picture;
  if (auto ok = add_plane_views(*picture, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
      !ok) {
    return fail(ok);
  }
  return picture;
}

Result<GpuImage> create_nv12_video_image(SharedGpuContext context, std::uint32_t width,
                                         std::uint32_t height, VkImageUsageFlags usage,
                                         const VkVideoProfileListInfoKHR& profiles) {
  const auto families = sharing_families(*context);
  ImageSpec spec;
  spec.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  spec.width = width;
  spec.height = height;
  spec.usage = usage;
  // The profile list is chained onto image creation, so the image is created against those video
  // profiles.
  spec.next = &profiles;
  spec.concurrent_families = families;
  auto picture = create_local_image(std::move(context), spec);
  if (!picture) return picture;
  // The view keeps only the encode source and DPB bits of `usage`. Other bits, such as transfer,
  // apply to the image alone.
  const VkImageUsageFlags view_usage =
      usage & (VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR);
  if (auto ok = add_view(*picture, picture->views, picture->image, spec.format,
                         VK_IMAGE_ASPECT_COLOR_BIT, view_usage);
      !ok) {
    return fail(ok);
  }
  return picture;
}

// Two independent single-plane images, each with its own device-local memory. The first becomes
// picture.image and the second goes into extra_images, so layout_barriers moves both together.
Result<GpuImage> create_plane_images(SharedGpuContext context, std::uint32_t width,
                                     std::uint32_t height, VkImageUsageFlags usage) {
  GpuImage picture(std::move(context));
  const GpuContext& gpu = *picture.context;
  picture.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  picture.width = width;
  picture.height = height;
  const VkExtent2D uv = uv_plane_extent(width, height);
  const std::pair<VkFormat, VkExtent2D> planes[2] = {{VK_FORMAT_R8_UNORM, {width, height}},
                                                     {VK_FORMAT_R8G8_UNORM, uv}};
  for (const auto& [format, extent] : planes) {
    ImageSpec spec;
    spec.format = format;
    spec.width = extent.width;
    spec.height = extent.height;
    spec.usage = usage;
    auto image = create_vk_image(gpu, spec);
    if (!image) return fail(image);
    // The Y plane comes first in `planes`, so it becomes the main image and the UV plane the extra
    // one.
    if (picture.image == VK_NULL_HANDLE) {
      picture.image = *image;
    } else {
      picture.extra_images.push_back(*image);
    }
    auto memory = allocate_device_local(gpu, *image);
    if (!memory) return fail(memory);
    picture.memories.push_back(*memory);
    const VkImageUsageFlags view_usage =
        usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
    if (auto ok = add_view(picture, picture.plane_views, *image, format, VK_IMAGE_ASPECT_COLOR_BIT,
                           view_usage);
        !ok) {
      return fail(ok);
    }
  }
  return picture;
}

Result<HostBuffer> create_host_buffer(SharedGpuContext context, VkDeviceSize size, VkBufferUsageFlags usage,
                                      const void* next) {
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.pNext = next;
  info.size = size;
  info.usage = usage;
  // Exclusive sharing suits a buffer used by one queue family.
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  return create_host_buffer(std::move(context), info);
}

Result<HostBuffer> create_host_buffer(SharedGpuContext context, const VkBufferCreateInfo& info) {
  // The buffer owns the context from the start, so its destructor frees whatever the steps below
  // managed to create.
  HostBuffer buffer(std::move(context));
  const GpuContext& gpu = *buffer.context_;
  if (auto ok = check(gpu.fns.vkCreateBuffer(gpu.device, &info, nullptr, &buffer.buffer_)); !ok) {
    return fail(ok);
  }
  VkMemoryRequirements requirements{};
  gpu.fns.vkGetBufferMemoryRequirements(gpu.device, buffer.buffer_, &requirements);
  // Prefers cached, coherent host memory and falls back to any coherent host-visible type.
  auto type = find_host_memory_type(gpu.memory_properties, requirements.memoryTypeBits);
  if (!type) return fail(type);
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = *type;
  if (auto ok = check(gpu.fns.vkAllocateMemory(gpu.device, &allocate, nullptr, &buffer.memory_));
      !ok) {
    return fail(ok);
  }
  if (auto ok = check(gpu.fns.vkBindBufferMemory(gpu.device, buffer.buffer_, buffer.memory_, 0));
      !ok) {
    return fail(ok);
  }
  void* mapping = nullptr;
  // The whole allocation stays mapped for the buffer's lifetime. The destructor unmaps it.
  if (auto ok =
          check(gpu.fns.vkMapMemory(gpu.device, buffer.memory_, 0, VK_WHOLE_SIZE, 0, &mapping));
      !ok) {
    return fail(ok);
  }
  buffer.mapping_ = static_cast<std::uint8_t*>(mapping);
  // length_ records the requested size, which can be smaller than the allocation the mapping
  // covers.
  buffer.length_ = static_cast<std::size_t>(info.size);
  return buffer;
}

}  // namespace ovrin::vk
