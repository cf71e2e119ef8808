// Reading the device records through fake instance functions: which optional records are
// chained into the queries, and what lands in the records.
#include <gtest/gtest.h>

#include <cstring>

#include "ovrin-vk/context.hpp"

namespace ovrin::vk {
namespace {

// The last three fields are set by the fake queries, so the test can see which records the reader
// chained for each device.
struct FakeDevice {
  std::uint32_t api_version;
  std::vector<const char*> extensions;
  bool robust = false;
  // What the queries saw.
  bool drm_chained = false;
  bool video_chained = false;
  bool features_queried = false;
};

// The fake callbacks cannot capture state, so they reach the fakes through this pointer. It is set
// only for the duration of read_physical_devices.
std::vector<FakeDevice>* devices = nullptr;

FakeDevice& device_of(VkPhysicalDevice handle) {
  // Handles are the index plus one, so no device gets VK_NULL_HANDLE; the lookup subtracts one to
  // undo that.
  return (*devices)[reinterpret_cast<std::uintptr_t>(handle) - 1];
}

// When an array is passed, as many handles are written as the incoming count allows. The count is
// then set to the total either way.
VkResult VKAPI_PTR enumerate(VkInstance, std::uint32_t* count, VkPhysicalDevice* handles) {
  if (handles != nullptr) {
    for (std::uint32_t i = 0; i < *count; ++i)
      handles[i] = reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{i + 1});
  }
  *count = static_cast<std::uint32_t>(devices->size());
  return VK_SUCCESS;
}

VkResult VKAPI_PTR extensions(VkPhysicalDevice handle, const char*, std::uint32_t* count,
                              VkExtensionProperties* properties) {
  const auto& names = device_of(handle).extensions;
  if (properties != nullptr) {
    for (std::size_t i = 0; i < names.size(); ++i)
      std::strcpy(properties[i].extensionName, names[i]);
  }
  *count = static_cast<std::uint32_t>(names.size());
  return VK_SUCCESS;
}

void VKAPI_PTR properties2(VkPhysicalDevice handle, VkPhysicalDeviceProperties2* properties) {
  FakeDevice& device = device_of(handle);
  properties->properties.apiVersion = device.api_version;
  // Any chained record is taken to be the DRM record. That holds only because the reader chains it
  // alone, and only for devices with the DRM extension.
  if (properties->pNext != nullptr) {
    device.drm_chained = true;
    auto* drm = static_cast<VkPhysicalDeviceDrmPropertiesEXT*>(properties->pNext);
    drm->hasRender = VK_TRUE;
    drm->renderMajor = 226;
    drm->renderMinor = 128;
  }
}

void VKAPI_PTR families2(VkPhysicalDevice handle, std::uint32_t* count,
                         VkQueueFamilyProperties2* families) {
  if (families != nullptr) {
    // Every fake has a single compute family with one queue.
    families[0].queueFamilyProperties.queueFlags = VK_QUEUE_COMPUTE_BIT;
    families[0].queueFamilyProperties.queueCount = 1;
    // Video properties are chained only for the device listing VK_KHR_video_queue, which is fake
    // 1.
    if (families[0].pNext != nullptr) {
      device_of(handle).video_chained = true;
      static_cast<VkQueueFamilyVideoPropertiesKHR*>(families[0].pNext)->videoCodecOperations =
          VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;
    }
  }
  *count = 1;
}

void VKAPI_PTR features2(VkPhysicalDevice handle, VkPhysicalDeviceFeatures2* features) {
  FakeDevice& device = device_of(handle);
  device.features_queried = true;
  static_cast<VkPhysicalDeviceVulkan13Features*>(features->pNext)->robustImageAccess =
      device.robust ? VK_TRUE : VK_FALSE;
}

TEST(VkRecords, OptionalRecordsAreChainedOnlyWhenOffered) {
  // The third member of each fake is `robust`. Fake 0 sets it, but the flag is never read, because
  // the device is only 1.2.
  std::vector<FakeDevice> fakes = {
      {VK_API_VERSION_1_2, {"VK_EXT_physical_device_drm"}, true},
      {VK_API_VERSION_1_3, {"VK_KHR_video_queue"}, true},
      {VK_API_VERSION_1_3, {}, false},
  };
  devices = &fakes;
  InstanceFunctions fns;
  fns.vkEnumeratePhysicalDevices = &enumerate;
  fns.vkEnumerateDeviceExtensionProperties = &extensions;
  fns.vkGetPhysicalDeviceProperties2 = &properties2;
  fns.vkGetPhysicalDeviceQueueFamilyProperties2 = &families2;
  fns.vkGetPhysicalDeviceFeatures2 = &features2;
  const auto read = read_physical_devices(fns, VK_NULL_HANDLE);
  // The pointer is cleared before the assertions, so a failing one cannot leave it pointing at the
  // local vector.
  devices = nullptr;
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->records.size(), 3u);

  // A 1.2 device: DRM numbers read, 1.3 features never asked for.
  EXPECT_TRUE(fakes[0].drm_chained);
  EXPECT_EQ(read->records[0].render_node, (NodeNumber{226, 128}));
  EXPECT_FALSE(fakes[0].features_queried);
  EXPECT_FALSE(read->records[0].robust_image_access);

  // No DRM extension: nothing chained, so no node matches a filter.
  EXPECT_FALSE(fakes[1].drm_chained);
  EXPECT_FALSE(read->records[1].render_node);
  EXPECT_TRUE(fakes[1].video_chained);
  EXPECT_EQ(read->records[1].families[0].video_operations,
            VkVideoCodecOperationFlagsKHR{VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR});
  EXPECT_TRUE(read->records[1].robust_image_access);

  EXPECT_FALSE(fakes[2].video_chained);
  EXPECT_EQ(read->records[2].families[0].video_operations, 0u);
  EXPECT_TRUE(fakes[2].features_queried);
  EXPECT_FALSE(read->records[2].robust_image_access);
}

}  // namespace
}  // namespace ovrin::vk
