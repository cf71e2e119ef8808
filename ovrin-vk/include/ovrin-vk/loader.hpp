#pragma once
// The Vulkan loader, opened at run time, and the function tables fetched through it.
// Nothing links against libvulkan: every entry point comes from vkGet*ProcAddr.

#include <memory>
#include <string>

#include "ovrin-vk/error.hpp"
#include "ovrin-vk/vulkan.hpp"

namespace ovrin::vk {

// Instance-level entry points of Vulkan 1.3 core that the pipeline uses.
#define OVRIN_VK_INSTANCE_FUNCTIONS(X)         \
  X(vkDestroyInstance)                         \
  X(vkEnumeratePhysicalDevices)                \
  X(vkGetPhysicalDeviceProperties2)            \
  X(vkGetPhysicalDeviceFeatures2)              \
  X(vkGetPhysicalDeviceQueueFamilyProperties2) \
  X(vkGetPhysicalDeviceMemoryProperties)       \
  X(vkGetPhysicalDeviceFormatProperties2)      \
  X(vkEnumerateDeviceExtensionProperties)      \
  X(vkCreateDevice)                            \
  X(vkGetDeviceProcAddr)

// Entry points of the video-queue extension queried on the physical device; a loader
// that does not know them leaves them null and the device simply has no video encoder.
#define OVRIN_VK_INSTANCE_VIDEO_FUNCTIONS(X) \
  X(vkGetPhysicalDeviceVideoCapabilitiesKHR) \
  X(vkGetPhysicalDeviceVideoFormatPropertiesKHR)

#define OVRIN_VK_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice)                 \
  X(vkDeviceWaitIdle)                \
  X(vkGetDeviceQueue)                \
  X(vkQueueSubmit2)                  \
  X(vkCreateCommandPool)             \
  X(vkDestroyCommandPool)            \
  X(vkResetCommandPool)              \
  X(vkAllocateCommandBuffers)        \
  X(vkBeginCommandBuffer)            \
  X(vkEndCommandBuffer)              \
  X(vkCreateFence)                   \
  X(vkDestroyFence)                  \
  X(vkWaitForFences)                 \
  X(vkResetFences)                   \
  X(vkCmdPipelineBarrier2)           \
  X(vkCreateSampler)                 \
  X(vkDestroySampler)                \
  X(vkCreateDescriptorSetLayout)     \
  X(vkDestroyDescriptorSetLayout)    \
  X(vkCreatePipelineLayout)          \
  X(vkDestroyPipelineLayout)         \
  X(vkCreateShaderModule)            \
  X(vkDestroyShaderModule)           \
  X(vkCreateComputePipelines)        \
  X(vkDestroyPipeline)               \
  X(vkCreateDescriptorPool)          \
  X(vkDestroyDescriptorPool)         \
  X(vkResetDescriptorPool)           \
  X(vkAllocateDescriptorSets)        \
  X(vkUpdateDescriptorSets)          \
  X(vkCmdBindPipeline)               \
  X(vkCmdBindDescriptorSets)         \
  X(vkCmdPushConstants)              \
  X(vkCmdDispatch)                   \
  X(vkCreateImage)                   \
  X(vkDestroyImage)                  \
  X(vkCreateImageView)               \
  X(vkDestroyImageView)              \
  X(vkGetImageMemoryRequirements2)   \
  X(vkGetBufferMemoryRequirements)   \
  X(vkAllocateMemory)                \
  X(vkFreeMemory)                    \
  X(vkBindImageMemory2)              \
  X(vkBindBufferMemory)              \
  X(vkMapMemory)                     \
  X(vkUnmapMemory)                   \
  X(vkCreateBuffer)                  \
  X(vkDestroyBuffer)                 \
  X(vkCmdCopyBufferToImage)          \
  X(vkCmdCopyImageToBuffer)          \
  X(vkCmdCopyImage)                  \
  X(vkGetImageSubresourceLayout)

// "VK_KHR_external_memory_fd" and "VK_EXT_image_drm_format_modifier".
#define OVRIN_VK_EXTERNAL_MEMORY_FUNCTIONS(X) \
  X(vkGetMemoryFdKHR)                         \
  X(vkGetMemoryFdPropertiesKHR)               \
  X(vkGetImageDrmFormatModifierPropertiesEXT)

// "VK_KHR_video_queue" and "VK_KHR_video_encode_queue".
#define OVRIN_VK_VIDEO_DEVICE_FUNCTIONS(X)  \
  X(vkCreateVideoSessionKHR)                \
  X(vkDestroyVideoSessionKHR)               \
  X(vkGetVideoSessionMemoryRequirementsKHR) \
  X(vkBindVideoSessionMemoryKHR)            \
  X(vkCreateVideoSessionParametersKHR)      \
  X(vkUpdateVideoSessionParametersKHR)      \
  X(vkDestroyVideoSessionParametersKHR)     \
  X(vkCmdBeginVideoCodingKHR)               \
  X(vkCmdEndVideoCodingKHR)                 \
  X(vkCmdControlVideoCodingKHR)             \
  X(vkGetEncodedVideoSessionParametersKHR)  \
  X(vkCmdEncodeVideoKHR)

#define OVRIN_VK_MEMBER(name) PFN_##name name = nullptr;

struct InstanceFunctions {
  OVRIN_VK_INSTANCE_FUNCTIONS(OVRIN_VK_MEMBER)
  OVRIN_VK_INSTANCE_VIDEO_FUNCTIONS(OVRIN_VK_MEMBER)
};

struct DeviceFunctions {
  OVRIN_VK_DEVICE_FUNCTIONS(OVRIN_VK_MEMBER)
};

struct ExternalMemoryFunctions {
  OVRIN_VK_EXTERNAL_MEMORY_FUNCTIONS(OVRIN_VK_MEMBER)
};

struct VideoDeviceFunctions {
  OVRIN_VK_VIDEO_DEVICE_FUNCTIONS(OVRIN_VK_MEMBER)
};

#undef OVRIN_VK_MEMBER

// The loader library with its global entry points; unloaded when its last holder goes.
class Loader {
 public:
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
  PFN_vkCreateInstance create_instance = nullptr;

 private:
  friend Result<std::shared_ptr<const Loader>> load_vulkan(const std::string& library);
  explicit Loader(void* handle) : handle_(handle) {}
  void* handle_;
};

// Opens the loader library ("libvulkan.so.1" in production). `Load` when the library or
// one of its global entry points is missing.
[[nodiscard]] Result<std::shared_ptr<const Loader>> load_vulkan(
    const std::string& library = "libvulkan.so.1");

// Every core instance entry point, or `Load` naming the first missing one.
[[nodiscard]] Result<InstanceFunctions> load_instance_functions(const Loader& loader,
                                                                VkInstance instance);
// Every core device entry point, or `Load` naming the first missing one.
[[nodiscard]] Result<DeviceFunctions> load_device_functions(const InstanceFunctions& instance,
                                                            VkDevice device);
[[nodiscard]] Result<ExternalMemoryFunctions> load_external_memory_functions(
    const InstanceFunctions& instance, VkDevice device);
[[nodiscard]] Result<VideoDeviceFunctions> load_video_device_functions(
    const InstanceFunctions& instance, VkDevice device);

}  // namespace ovrin::vk
