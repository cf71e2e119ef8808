#pragma once
// Choosing the physical device and its queues: pure functions over plain records of what
// each device offers, so that the rules can be checked against any list of devices.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovrin-vk/error.hpp"
#include "ovrin-vk/vulkan.hpp"

namespace ovrin::vk {

struct QueueFamilyRecord {
  VkQueueFlags flags = 0;
  std::uint32_t queue_count = 0;
  // Video codec operations of the family; 0 when the device has no video queues.
  VkVideoCodecOperationFlagsKHR video_operations = 0;
};

// The major and minor numbers of a DRM device node.
struct NodeNumber {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  friend bool operator==(const NodeNumber&, const NodeNumber&) = default;
};

struct DeviceRecord {
  std::uint32_t api_version = 0;
  std::vector<std::string> extensions;
  std::vector<QueueFamilyRecord> families;
  // From the DRM properties, which are read only when the device lists
  // "VK_EXT_physical_device_drm"; absent nodes match no filter.
  std::optional<NodeNumber> render_node;
  std::optional<NodeNumber> primary_node;
  bool robust_image_access = false;  // the Vulkan 1.3 feature is offered

  [[nodiscard]] bool has_extension(std::string_view name) const;
};

// The extensions a GPU context needs for dmabuf import by DRM format modifier.
inline constexpr std::string_view dmabuf_extensions[] = {"VK_KHR_external_memory_fd",
                                                         "VK_EXT_external_memory_dma_buf",
                                                         "VK_EXT_image_drm_format_modifier"};
inline constexpr std::string_view video_encode_extensions[] = {
    "VK_KHR_video_queue", "VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264"};
inline constexpr std::string_view queue_family_foreign_extension = "VK_EXT_queue_family_foreign";
inline constexpr std::string_view drm_properties_extension = "VK_EXT_physical_device_drm";

struct SelectionRules {
  std::span<const std::string_view> required_extensions;
  std::optional<NodeNumber> node_filter;
  bool encode_allowed = true;  // OVRIN_VK_ENCODE is not "0"
};

struct DeviceChoice {
  std::size_t index = 0;  // into the record list
  std::uint32_t compute_family = 0;
  std::optional<std::uint32_t> encode_family;
  bool encode_candidate = false;  // worth probing for a Vulkan Video encoder
};

// The first device, in list order, that has Vulkan 1.3, matches the node filter, lists
// every required extension and has a compute family; absent when none does.
[[nodiscard]] std::optional<DeviceChoice> select_device(std::span<const DeviceRecord> devices,
                                                        const SelectionRules& rules);

// select_device, or `NoDevice` "no Vulkan device with a compute queue and dmabuf import".
[[nodiscard]] Result<DeviceChoice> choose_device(std::span<const DeviceRecord> devices,
                                                 const SelectionRules& rules);

// The first compute family without graphics, else the first compute family.
[[nodiscard]] std::optional<std::uint32_t> find_compute_family(
    std::span<const QueueFamilyRecord> families);
// The first family with the video-encode bit whose operations include H.264 encode.
[[nodiscard]] std::optional<std::uint32_t> find_encode_family(
    std::span<const QueueFamilyRecord> families);

// The value of OVRIN_VK_ENCODE (null when unset): only exactly "0" turns the encoder off.
[[nodiscard]] bool encode_allowed(const char* value);

// Encode queues taken from a family with `family_queue_count` queues: at most two.
[[nodiscard]] std::uint32_t encode_queue_count(std::uint32_t family_queue_count);

struct QueueRequest {
  std::uint32_t family = 0;
  std::uint32_t count = 0;
  friend bool operator==(const QueueRequest&, const QueueRequest&) = default;
};

struct EncodeQueues {
  std::uint32_t family = 0;
  std::uint32_t count = 0;
};

// One request for the compute family (one queue) and one for the encode family; a family
// shared by both gets a single request for the encode queue count.
[[nodiscard]] std::vector<QueueRequest> queue_requests(std::uint32_t compute_family,
                                                       std::optional<EncodeQueues> encode);

// The features a context enables: synchronization2 and timeline semaphores always,
// robust image access exactly when the device offers it.
struct DeviceFeatures {
  bool synchronization2 = true;
  bool timeline_semaphore = true;
  bool robust_image_access = false;
};
[[nodiscard]] DeviceFeatures device_features(const DeviceRecord& device);

// The family that stands for VA-API and the compositor in ownership transfers.
[[nodiscard]] std::uint32_t foreign_family(const DeviceRecord& device);

// The device extensions to enable: the required ones, the foreign queue family when
// listed, and the video encode ones when an encoder was found.
[[nodiscard]] std::vector<const char*> device_extensions(const DeviceRecord& device,
                                                         std::span<const std::string_view> required,
                                                         bool video_encoder);

}  // namespace ovrin::vk
