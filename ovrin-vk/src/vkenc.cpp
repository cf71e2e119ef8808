/*
 * Probes whether a physical device can encode H.264 through Vulkan Video and turns the answer into
 * a VkEncoderProbe. probe_vk_video_encoder hands choose_vk_encoder a query that runs
 * query_attempt, which fills an EncodeAttempt from the device's video capabilities and its
 * encode-source formats. usable then decides whether that attempt meets the encoder's needs. The
 * profile is tried with usage hints first and then without them. Small helpers format a std
 * header's name and packed version for display.
 */
#include "ovrin-vk/vkenc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ovrin-log/log.hpp>
#include <ovrin-utf8/utf8.hpp>

#include "log_targets.hpp"

namespace ovrin::vk {
namespace {

using ovrin::log::kv;

// Why an attempt is refused, logged at debug level; nothing when it is usable.
bool usable(const EncodeAttempt& attempt, bool usage_hints) {
  // Each refusal returns at the first failed check, so one reason is logged per attempt, in the
  // order capabilities, CBR, DPB, source format.
  if (attempt.capabilities_result != VK_SUCCESS) {
    log_vkenc.debug("vulkan video: h264 encode profile refused",
                    kv("result", result_text(attempt.capabilities_result)),
                    kv("usage_hints", usage_hints));
    return false;
  }
  if ((attempt.rate_control_modes & VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR) == 0) {
    log_vkenc.debug("vulkan video: no CBR",
                    kv("modes", fmt::format("{:#x}", attempt.rate_control_modes)));
    return false;
  }
  // The encoder needs one active reference and two DPB slots, because it alternates a setup slot
  // and a reference slot.
  if (attempt.max_active_reference_pictures == 0 || attempt.max_dpb_slots < 2) {
    log_vkenc.debug("vulkan video: too few DPB slots");
    return false;
  }
  const auto& formats = attempt.encode_source_formats;
  // A failed format query counts the same as a missing NV12 entry. The two-plane 8-bit 4:2:0
  // format is the only source format accepted.
  if (attempt.formats_result != VK_SUCCESS ||
      std::find(formats.begin(), formats.end(), VK_FORMAT_G8_B8R8_2PLANE_420_UNORM) ==
          formats.end()) {
    log_vkenc.debug("vulkan video: encoder input is not NV12");
    return false;
  }
  return true;
}

EncodeAttempt query_attempt(const InstanceFunctions& fns, VkPhysicalDevice device,
                            bool usage_hints) {
  EncodeAttempt attempt;
  EncodeProfile profile(usage_hints);
  VkVideoEncodeH264CapabilitiesKHR h264_caps{};
  h264_caps.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR;
  VkVideoEncodeCapabilitiesKHR encode_caps{};
  encode_caps.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR;
  // The capability structs are chained caps, then encode_caps, then h264_caps, so one call fills
  // all three.
  encode_caps.pNext = &h264_caps;
  VkVideoCapabilitiesKHR caps{};
  caps.sType = VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR;
  caps.pNext = &encode_caps;
  attempt.capabilities_result =
      fns.vkGetPhysicalDeviceVideoCapabilitiesKHR(device, &profile.info(), &caps);
  // On failure the remaining fields keep their defaults. usable stops at this result before it
  // reads them.
  if (attempt.capabilities_result != VK_SUCCESS) return attempt;
  attempt.rate_control_modes = encode_caps.rateControlModes;
  attempt.max_active_reference_pictures = caps.maxActiveReferencePictures;
  attempt.max_dpb_slots = caps.maxDpbSlots;
  attempt.max_coded_extent = caps.maxCodedExtent;
  attempt.min_bitstream_offset_alignment = caps.minBitstreamBufferOffsetAlignment;
  attempt.min_bitstream_size_alignment = caps.minBitstreamBufferSizeAlignment;
  attempt.std_header = caps.stdHeaderVersion;

  VkVideoProfileListInfoKHR list{};
  list.sType = VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR;
  list.profileCount = 1;
  list.pProfiles = &profile.info();
  VkPhysicalDeviceVideoFormatInfoKHR format_info{};
  format_info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_FORMAT_INFO_KHR;
  format_info.pNext = &list;
  // The query asks for images that are both encode sources and transfer destinations, which is the
  // same usage the encoder's source image is created with.
  format_info.imageUsage =
      VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Two-call pattern: the first call only reports how many formats there are.
  std::uint32_t count = 0;
  attempt.formats_result =
      fns.vkGetPhysicalDeviceVideoFormatPropertiesKHR(device, &format_info, &count, nullptr);
  if (attempt.formats_result != VK_SUCCESS) return attempt;
  VkVideoFormatPropertiesKHR blank{};
  blank.sType = VK_STRUCTURE_TYPE_VIDEO_FORMAT_PROPERTIES_KHR;
  std::vector<VkVideoFormatPropertiesKHR> formats(count, blank);
  attempt.formats_result =
      fns.vkGetPhysicalDeviceVideoFormatPropertiesKHR(device, &format_info, &count, formats.data());
  // VK_INCOMPLETE still leaves valid entries, so it is treated as success below.
  if (attempt.formats_result != VK_SUCCESS && attempt.formats_result != VK_INCOMPLETE)
    return attempt;
  attempt.formats_result = VK_SUCCESS;
  // The second call may report fewer entries than the first. The vector is cut to whichever count
  // is smaller.
  formats.resize(std::min<std::size_t>(count, formats.size()));
  for (const auto& format : formats) attempt.encode_source_formats.push_back(format.format);
  return attempt;
}

}  // namespace

EncodeProfile::EncodeProfile(bool with_usage_hints) : usage_hints(with_usage_hints) {
  profile.sType = VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR;
  profile.videoCodecOperation = VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR;
  profile.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
  profile.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
  profile.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
  h264.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR;
  h264.stdProfileIdc = STD_VIDEO_H264_PROFILE_IDC_HIGH;
  usage.sType = VK_STRUCTURE_TYPE_VIDEO_ENCODE_USAGE_INFO_KHR;
  usage.videoUsageHints = VK_VIDEO_ENCODE_USAGE_STREAMING_BIT_KHR;
  usage.videoContentHints = VK_VIDEO_ENCODE_CONTENT_DESKTOP_BIT_KHR;
  usage.tuningMode = VK_VIDEO_ENCODE_TUNING_MODE_ULTRA_LOW_LATENCY_KHR;
}

const VkVideoProfileInfoKHR& EncodeProfile::info() {
  profile.pNext = &h264;
  h264.pNext = usage_hints ? &usage : nullptr;
  return profile;
}

std::optional<VkEncoderProbe> choose_vk_encoder(
    const std::function<EncodeAttempt(bool usage_hints)>& query) {
  // The hinted profile is tried first. A device that refuses it gets a second try without hints,
  // and the probe records which one was taken.
  for (const bool usage_hints : {true, false}) {
    const EncodeAttempt attempt = query(usage_hints);
    if (!usable(attempt, usage_hints)) continue;
    log_vkenc.debug("vulkan video: h264 encode profile taken", kv("usage_hints", usage_hints));
    VkEncoderProbe probe;
    probe.max_coded_extent = attempt.max_coded_extent;
    // This takes the larger of the two alignments and never less than 1. For example, offset 256
    // and size 64 give 256, and two zeros give 1.
    probe.bitstream_alignment = std::max<std::uint64_t>(
        {attempt.min_bitstream_offset_alignment, attempt.min_bitstream_size_alignment, 1});
    probe.std_header = attempt.std_header;
    probe.usage_hints = usage_hints;
    return probe;
  }
  return std::nullopt;
}

std::optional<VkEncoderProbe> probe_vk_video_encoder(const InstanceFunctions& fns,
                                                     VkPhysicalDevice device) {
  // Without both query entry points there is nothing to ask the device, so no probe is made.
  if (fns.vkGetPhysicalDeviceVideoCapabilitiesKHR == nullptr ||
      fns.vkGetPhysicalDeviceVideoFormatPropertiesKHR == nullptr) {
    return std::nullopt;
  }
  return choose_vk_encoder(
      [&](bool usage_hints) { return query_attempt(fns, device, usage_hints); });
}

std::string std_header_name(const VkExtensionProperties& header) {
  const char* begin = header.extensionName;
  // extensionName is a fixed array that need not hold a terminator, so the search is bounded by
  // its size.
  const char* end = static_cast<const char*>(std::memchr(begin, '\0', sizeof header.extensionName));
  if (end == nullptr) return "unnamed";
  return utf8::to_valid(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

std::string std_header_version(std::uint32_t version) {
  // This unpacks the Vulkan version layout: 7 bits from bit 22, 10 bits from bit 12, and the 12
  // low bits. For example, (1<<22)|(2<<12)|3 gives "1.2.3".
  return fmt::format("{}.{}.{}", (version >> 22) & 0x7F, (version >> 12) & 0x3FF, version & 0xFFF);
}

}  // namespace ovrin::vk
