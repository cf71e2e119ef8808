/*
 * Picks a Vulkan device and its queue families from pre-gathered device records. It then derives
 * the queue requests, features and extension names used to create the logical device.
 * select_device walks the records in order and returns the first that passes every filter. The
 * helpers below it take that choice's families and the chosen record as input.
 */
#include "ovrin-vk/selection.hpp"

#include <algorithm>
#include <cstring>

namespace ovrin::vk {

bool DeviceRecord::has_extension(std::string_view name) const {
  return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

// Prefers a compute family without graphics. Example: flags [graphics|compute, compute] gives 1,
// while [graphics|compute] alone falls back to 0. Returns nullopt if no family has compute.
std::optional<std::uint32_t> find_compute_family(std::span<const QueueFamilyRecord> families) {
  std::optional<std::uint32_t> any_compute;
  for (std::uint32_t i = 0; i < families.size(); ++i) {
    const VkQueueFlags flags = families[i].flags;
    if ((flags & VK_QUEUE_COMPUTE_BIT) == 0) continue;
    if ((flags & VK_QUEUE_GRAPHICS_BIT) == 0) return i;
    if (!any_compute) any_compute = i;
  }
  return any_compute;
}

// Returns the first family that both does video encode and lists H.264 encode among its
// operations.
std::optional<std::uint32_t> find_encode_family(std::span<const QueueFamilyRecord> families) {
  for (std::uint32_t i = 0; i < families.size(); ++i) {
    if ((families[i].flags & VK_QUEUE_VIDEO_ENCODE_BIT_KHR) != 0 &&
        (families[i].video_operations & VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR) != 0) {
      return i;
    }
  }
  return std::nullopt;
}

namespace {

bool matches_node(const DeviceRecord& device, const NodeNumber& filter) {
  return device.render_node == filter || device.primary_node == filter;
}

bool lists_all(const DeviceRecord& device, std::span<const std::string_view> names) {
  return std::all_of(names.begin(), names.end(),
                     [&](std::string_view name) { return device.has_extension(name); });
}

}  // namespace

std::optional<DeviceChoice> select_device(std::span<const DeviceRecord> devices,
                                          const SelectionRules& rules) {
  // The first device that passes all filters wins; later devices are never compared against it.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceRecord& device = devices[i];
    // The context enables Vulkan 1.3 features, which an older device must not be asked for.
    if (device.api_version < VK_API_VERSION_1_3) continue;
    if (rules.node_filter && !matches_node(device, *rules.node_filter)) continue;
    if (!lists_all(device, rules.required_extensions)) continue;
    const auto compute = find_compute_family(device.families);
    if (!compute) continue;
    DeviceChoice choice;
    choice.index = i;
    choice.compute_family = *compute;
    choice.encode_family = find_encode_family(device.families);
    // Encoding is offered only if the rules allow it, the device lists every video encode
    // extension, and an H.264 encode family exists.
    choice.encode_candidate =
        rules.encode_allowed && lists_all(device, video_encode_extensions) && choice.encode_family;
    return choice;
  }
  return std::nullopt;
}

Result<DeviceChoice> choose_device(std::span<const DeviceRecord> devices,
                                   const SelectionRules& rules) {
  if (auto choice = select_device(devices, rules)) return *choice;
  return tl::unexpected(
      Error::no_device("no Vulkan device with a compute queue and dmabuf import"));
}

// Only the exact string "0" disables encoding; an unset value, "", or "00" all allow it.
bool encode_allowed(const char* value) { return value == nullptr || std::strcmp(value, "0") != 0; }

std::uint32_t encode_queue_count(std::uint32_t family_queue_count) {
  // Example: a family with 4 queues yields 2, and one with 1 queue yields 1.
  return std::min<std::uint32_t>(family_queue_count, 2);
}

std::vector<QueueRequest> queue_requests(std::uint32_t compute_family,
                                         std::optional<EncodeQueues> encode) {
  if (!encode) return {{compute_family, 1}};
  // Vulkan forbids two queue create infos for the same family, so a shared family gets one request
  // with the encode count.
  if (encode->family == compute_family) return {{compute_family, encode->count}};
  return {{compute_family, 1}, {encode->family, encode->count}};
}

DeviceFeatures device_features(const DeviceRecord& device) {
  DeviceFeatures features;
  features.robust_image_access = device.robust_image_access;
  return features;
}

std::uint32_t foreign_family(const DeviceRecord& device) {
  // Uses the foreign family only when the device offers that extension, otherwise the external
  // family.
  return device.has_extension(queue_family_foreign_extension) ? VK_QUEUE_FAMILY_FOREIGN_EXT
                                                              : VK_QUEUE_FAMILY_EXTERNAL;
}

std::vector<const char*> device_extensions(const DeviceRecord& device,
                                           std::span<const std::string_view> required,
                                           bool video_encoder) {
  // The views name string literals, so their data are NUL-terminated.
  std::vector<const char*> names;
  // Required names come first, then the foreign-family extension if present, then the video encode
  // extensions when requested.
  for (std::string_view name : required) names.push_back(name.data());
  if (device.has_extension(queue_family_foreign_extension)) {
    names.push_back(queue_family_foreign_extension.data());
  }
  if (video_encoder) {
    for (std::string_view name : video_encode_extensions) names.push_back(name.data());
  }
  return names;
}

}  // namespace ovrin::vk
