#pragma once
// Whether a physical device has a Vulkan Video H.264 encoder the pipeline can use, and
// the limits that encoder needs later.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ovrin-vk/loader.hpp"
#include "ovrin-vk/vulkan.hpp"

namespace ovrin::vk {

// The encode profile every video structure names: H.264 High, 4:2:0, 8 bit, with the
// streaming/desktop/ultra-low-latency usage information when `usage_hints` is set.
// The chain points into the object itself: link it where it lives.
struct EncodeProfile {
  explicit EncodeProfile(bool with_usage_hints);
  EncodeProfile(const EncodeProfile&) = delete;
  EncodeProfile& operator=(const EncodeProfile&) = delete;

  // The profile with its chain linked in place.
  [[nodiscard]] const VkVideoProfileInfoKHR& info();

  bool usage_hints;
  VkVideoProfileInfoKHR profile{};
  VkVideoEncodeH264ProfileInfoKHR h264{};
  VkVideoEncodeUsageInfoKHR usage{};
};

struct VkEncoderProbe {
  VkExtent2D max_coded_extent{};
  std::uint64_t bitstream_alignment = 1;
  VkExtensionProperties std_header{};
  bool usage_hints = false;
};

// What the driver answered for one profile (with or without usage information).
struct EncodeAttempt {
  VkResult capabilities_result = VK_SUCCESS;
  VkVideoEncodeRateControlModeFlagsKHR rate_control_modes = 0;
  std::uint32_t max_active_reference_pictures = 0;
  std::uint32_t max_dpb_slots = 0;
  VkExtent2D max_coded_extent{};
  VkDeviceSize min_bitstream_offset_alignment = 0;
  VkDeviceSize min_bitstream_size_alignment = 0;
  VkExtensionProperties std_header{};
  VkResult formats_result = VK_SUCCESS;
  std::vector<VkFormat> encode_source_formats;
};

// The probe's decision: the first attempt (with usage information, then without) that
// the driver accepts with CBR, two DPB slots and NV12 input. `query` runs one attempt.
[[nodiscard]] std::optional<VkEncoderProbe> choose_vk_encoder(
    const std::function<EncodeAttempt(bool usage_hints)>& query);

// Queries the physical device and decides.
[[nodiscard]] std::optional<VkEncoderProbe> probe_vk_video_encoder(const InstanceFunctions& fns,
                                                                   VkPhysicalDevice device);

// The standard header's name up to its NUL ("unnamed" without one, invalid UTF-8
// replaced) and its version as "major.minor.patch".
[[nodiscard]] std::string std_header_name(const VkExtensionProperties& header);
[[nodiscard]] std::string std_header_version(std::uint32_t version);

}  // namespace ovrin::vk
