/*
 * Checks the image rules that need no device: capture fourcc to Vulkan format, memory type choice,
 * UV plane size, how an exported NV12 surface may be imported, and which layout barriers are
 * recorded. Memory properties and surfaces are built by hand. The barrier test uses made-up
 * handles and clears them before the image goes out of scope.
 */
#include <gtest/gtest.h>

#include "ovrin-vk/image.hpp"

namespace ovrin::vk {
namespace {

VkPhysicalDeviceMemoryProperties memory_of(std::initializer_list<VkMemoryPropertyFlags> types) {
  // Memory types get indices in the order given, so a test's bit mask selects them by position.
  VkPhysicalDeviceMemoryProperties memory{};
  for (VkMemoryPropertyFlags flags : types)
    memory.memoryTypes[memory.memoryTypeCount++].propertyFlags = flags;
  return memory;
}

constexpr VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

TEST(VkImageRules, CaptureFormats) {
  EXPECT_EQ(capture_format(make_fourcc('A', 'B', '2', '4')), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(capture_format(make_fourcc('X', 'B', '2', '4')), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(capture_format(make_fourcc('A', 'R', '2', '4')), VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(capture_format(make_fourcc('X', 'R', '2', '4')), VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(capture_format(make_fourcc('N', 'V', '1', '2')), std::nullopt);
  EXPECT_EQ(fourcc_text(make_fourcc('N', 'V', '1', '2')), "NV12");
}

TEST(VkImageRules, MemoryTypes) {
  const auto memory = memory_of({visible | coherent, local, local | visible | coherent | cached});
  // Mask 0b111 allows all three types, and index 1 is the lowest with DEVICE_LOCAL; 0b101 leaves
  // out 1, so the local type 2 is chosen.
  EXPECT_EQ(*find_memory_type(memory, 0b111, local), 1u);
  EXPECT_EQ(*find_memory_type(memory, 0b101, local), 2u);
  // With no required flags, the lowest allowed index wins, which is 1 under 0b110.
  EXPECT_EQ(*find_memory_type(memory, 0b110, 0), 1u);  // a dmabuf import requires nothing
  EXPECT_EQ(find_memory_type(memory, 0b001, local).error().message(),
            "unsupported: no memory type for DEVICE_LOCAL");
  // An empty mask fails, and the text lists no flags because none were asked for.
  EXPECT_EQ(find_memory_type(memory, 0, 0).error().message(), "unsupported: no memory type for ");
  // Host buffers take type 2, the cached one, over the uncached visible type 0.
  EXPECT_EQ(*find_host_memory_type(memory, 0b111), 2u);
}

TEST(VkImageRules, HostBuffersFallBackToUncachedMemory) {
  const auto uncached = memory_of({local, visible | coherent});
  // Without a cached type, the visible and coherent type 1 is taken.
  EXPECT_EQ(*find_host_memory_type(uncached, 0b11), 1u);
  EXPECT_EQ(find_host_memory_type(uncached, 0b01).error().message(),
            "unsupported: no memory type for HOST_VISIBLE | HOST_COHERENT");
}

TEST(VkImageRules, UvPlaneOfOddSizes) {
  // Odd sizes round up, so 1921 gives 961 and 1081 gives 541, while 1920 halves to 960.
  const VkExtent2D uv = uv_plane_extent(1921, 1081);
  EXPECT_EQ(uv.width, 961u);
  EXPECT_EQ(uv.height, 541u);
  EXPECT_EQ(uv_plane_extent(1920, 1080).width, 960u);
}

// The descriptors are never looked at by the layout rules: none is open.
va::ExportedSurface surface(std::size_t objects, std::size_t plane1_object) {
  va::ExportedSurface s;
  s.fds.resize(objects);
  s.planes = {{0, 0, 0, 2048}, {plane1_object, 0, 2048 * 1088, 2048}};
  s.modifier = 0x0100000000000001;
  s.width = 1920;
  s.height = 1080;
  return s;
}

TEST(VkImageRules, CombinedImportLayout) {
  const ModifierProperties two_planes{2, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT};
  const ModifierProperties disjoint{
      2, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_DISJOINT_BIT};
  // One dmabuf object with a two-plane modifier imports as one non-disjoint image; two objects
  // need a modifier with the DISJOINT feature, which gives true.
  EXPECT_EQ(*combined_import_layout(surface(1, 0), two_planes), false);
  EXPECT_EQ(*combined_import_layout(surface(2, 1), disjoint), true);

  struct Refusal {
    va::ExportedSurface surface;
    std::optional<ModifierProperties> modifier;
    std::string_view text;
  };
  va::ExportedSurface three_planes = surface(1, 0);
  three_planes.planes.push_back({0, 0, 0, 0});
  // Each refusal breaks one rule: per-plane objects without DISJOINT, a modifier with 3 memory
  // planes, a modifier without properties, 3 objects, or 3 planes.
  const Refusal refusals[] = {
      {surface(2, 1), two_planes,
       "unsupported: NV12 with modifier 0x100000000000001 is exported per plane but cannot be "
       "imported "
       "disjoint"},
      {surface(1, 0), ModifierProperties{3, 0},
       "unsupported: NV12 with modifier 0x100000000000001 has 3 memory planes"},
      {surface(1, 0), std::nullopt,
       "unsupported: NV12 with modifier 0x100000000000001 is not importable"},
      {surface(3, 2), disjoint,
       "unsupported: surface exported as 3 dmabuf objects; one, or one per plane, is supported"},
      {std::move(three_planes), two_planes,
       "unsupported: surface exported with 3 planes; NV12 has two"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(combined_import_layout(refusal.surface, refusal.modifier).error().message(),
              refusal.text);
  }
}

TEST(VkImageRules, SeparatePlaneLayout) {
  // Two objects, one per plane, pass; a single object is refused.
  EXPECT_TRUE(separate_plane_layout(surface(2, 1)));
  EXPECT_EQ(separate_plane_layout(surface(1, 0)).error().message(),
            "unsupported: per-plane import needs one dmabuf per plane");
}

TEST(VkImageRules, BarriersCoverExtraImagesAndSkipTheCurrentLayout) {
  GpuImage image(nullptr);
  image.image = reinterpret_cast<VkImage>(std::uintptr_t{0x10});
  image.extra_images = {reinterpret_cast<VkImage>(std::uintptr_t{0x20})};
  image.layout = VK_IMAGE_LAYOUT_GENERAL;
  // An image already in GENERAL with no ownership change needs no barrier at all.
  EXPECT_EQ(layout_barriers(image, VK_IMAGE_LAYOUT_GENERAL, std::nullopt).count, 0u);

  const auto moved = layout_barriers(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, std::nullopt);
  // One barrier per image: the main image first, then each extra image.
  ASSERT_EQ(moved.count, 2u);
  EXPECT_EQ(moved.barriers[1].image, image.extra_images[0]);
  EXPECT_EQ(moved.barriers[0].oldLayout, VK_IMAGE_LAYOUT_GENERAL);
  EXPECT_EQ(moved.barriers[0].srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
  // With no earlier use known, the barrier waits on all commands and its destination access covers
  // all memory reads and writes.
  EXPECT_EQ(moved.barriers[0].srcStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  EXPECT_EQ(moved.barriers[0].dstAccessMask,
            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);

  // An ownership transfer is recorded even without a layout change.
  const auto acquired =
      layout_barriers(image, VK_IMAGE_LAYOUT_GENERAL, std::pair{VK_QUEUE_FAMILY_EXTERNAL, 0u});
  // Moving ownership from VK_QUEUE_FAMILY_EXTERNAL to family 0 still yields one barrier per image
  // while the layout stays GENERAL.
  ASSERT_EQ(acquired.count, 2u);
  EXPECT_EQ(acquired.barriers[0].srcQueueFamilyIndex, VK_QUEUE_FAMILY_EXTERNAL);
  EXPECT_EQ(acquired.barriers[0].dstQueueFamilyIndex, 0u);
  image.image = VK_NULL_HANDLE;  // nothing of this image was created
  image.extra_images.clear();
}

}  // namespace
}  // namespace ovrin::vk
