/*
 * Covers the choice and reading of a Vulkan Video H.264 encoder. choose_vk_encoder is given a
 * callback that answers one probe attempt, first with usage hints and then without. `Script`
 * serves the two prepared answers and records the order in which they were asked for.
 * FakeVideoDriver then plays the driver, so that probe_vk_video_encoder reads real structure
 * chains through InstanceFunctions. The last tests build GpuContext records by hand to check
 * describe_vk_encoder and gpu_can_decode.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ovrin-vk/context.hpp"
#include "ovrin-vk/vkenc.hpp"

namespace ovrin::vk {
namespace {

// What a capable H.264 encoder answers.
EncodeAttempt capable() {
  // This baseline passes every requirement. Each failing case below changes exactly one field of
  // it.
  EncodeAttempt attempt;
  attempt.rate_control_modes =
      VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR | VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR;
  attempt.max_active_reference_pictures = 1;
  attempt.max_dpb_slots = 2;
  attempt.max_coded_extent = {4096, 2304};
  attempt.min_bitstream_offset_alignment = 64;
  // The probe keeps the larger of the two alignments: 64 and 256 give 256 here, and the fake
  // driver's 128 and 64 give 128.
  attempt.min_bitstream_size_alignment = 256;
  std::strcpy(attempt.std_header.extensionName, "VK_STD_vulkan_video_codec_h264_encode");
  // Versions pack as major << 22, minor << 12 and patch, so 0x00400000 is 1 << 22 and reads as
  // 1.0.0.
  attempt.std_header.specVersion = 0x00400000;
  // The two-plane NV12 format is required; the no_nv12 case below, which lists only the
  // three-plane format, finds no encoder.
  attempt.encode_source_formats = {VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM,
                                   VK_FORMAT_G8_B8R8_2PLANE_420_UNORM};
  return attempt;
}

// `with_hints` and `without_hints` are the answers returned for each kind of attempt. `asked`
// records the hints flag of every call, in order.
struct Script {
  EncodeAttempt with_hints;
  EncodeAttempt without_hints;
  std::vector<bool> asked;
  std::optional<VkEncoderProbe> run() {
    return choose_vk_encoder([this](bool hints) {
      asked.push_back(hints);
      return hints ? with_hints : without_hints;
    });
  }
};

TEST(VkProbe, TakesTheProfileWithUsageHintsFirst) {
  Script script{capable(), capable(), {}};
  const auto probe = script.run();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->usage_hints);
  // A single call was made, because the attempt with hints succeeded and the one without was never
  // needed.
  EXPECT_EQ(script.asked, std::vector<bool>{true});
  EXPECT_EQ(probe->max_coded_extent.width, 4096u);
  EXPECT_EQ(probe->bitstream_alignment, 256u);
  EXPECT_EQ(probe->std_header.specVersion, 0x00400000u);
}

TEST(VkProbe, AcceptedOnlyWithoutHints) {
  Script script{capable(), capable(), {}};
  // Only the attempt with hints is refused, so the probe retries without them and takes that
  // answer.
  script.with_hints.capabilities_result = VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR;
  const auto probe = script.run();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->usage_hints);
  EXPECT_EQ(script.asked, (std::vector<bool>{true, false}));
}

TEST(VkProbe, NoEncoderWhenBothAttemptsFallShort) {
  // Each lambda breaks one requirement: VBR without CBR, a single DPB slot, no active references,
  // no NV12 source format, and a failing format query.
  const auto no_cbr = [] {
    auto a = capable();
    a.rate_control_modes = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR;
    return a;
  };
  const auto one_slot = [] {
    auto a = capable();
    a.max_dpb_slots = 1;
    return a;
  };
  const auto no_references = [] {
    auto a = capable();
    a.max_active_reference_pictures = 0;
    return a;
  };
  const auto no_nv12 = [] {
    auto a = capable();
    a.encode_source_formats = {VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM};
    return a;
  };
  const auto formats_refused = [] {
    auto a = capable();
    a.formats_result = VK_ERROR_FORMAT_NOT_SUPPORTED;
    return a;
  };
  for (const auto& attempt :
       {no_cbr(), one_slot(), no_references(), no_nv12(), formats_refused()}) {
    Script script{attempt, attempt, {}};
    EXPECT_FALSE(script.run());
    // Both attempts are always made before the probe gives up.
    EXPECT_EQ(script.asked, (std::vector<bool>{true, false}));
  }
}

TEST(VkProbe, ProfileChainsUsageOnlyWithHints) {
  // With hints the chain runs from info to h264 to usage; without them it ends at h264. Every link
  // points into the object's own members.
  EncodeProfile with(true);
  const auto& info = with.info();
  EXPECT_EQ(info.pNext, &with.h264);
  EXPECT_EQ(with.h264.pNext, &with.usage);
  EXPECT_EQ(with.h264.stdProfileIdc, STD_VIDEO_H264_PROFILE_IDC_HIGH);
  EXPECT_EQ(with.usage.tuningMode, VK_VIDEO_ENCODE_TUNING_MODE_ULTRA_LOW_LATENCY_KHR);
  EncodeProfile without(false);
  EXPECT_EQ(without.info().pNext, &without.h264);
  EXPECT_EQ(without.h264.pNext, nullptr);
}

TEST(VkProbe, StdHeaderDescription) {
  VkExtensionProperties header{};
  std::strcpy(header.extensionName, "VK_STD_vulkan_video_codec_h264_encode");
  EXPECT_EQ(std_header_name(header), "VK_STD_vulkan_video_codec_h264_encode");
  // Filling the whole name with no terminator makes std_header_name fall back to "unnamed".
  std::memset(header.extensionName, 'x', sizeof header.extensionName);
  EXPECT_EQ(std_header_name(header), "unnamed");
  // The invalid byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8, while the letters on either
  // side are kept.
  std::strcpy(header.extensionName,
              "a\xff"
              "b");
  EXPECT_EQ(std_header_name(header),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(std_header_version(0x00400000), "1.0.0");
  // This traces the packing: 0 << 22, 9 << 12 and 8 read back as 0.9.8.
  EXPECT_EQ(std_header_version((0u << 22) | (9u << 12) | 8u), "0.9.8");
}

}  // namespace
}  // namespace ovrin::vk

namespace ovrin::vk {
namespace {

// A driver answering the two video queries: it refuses profiles that carry usage
// information when `refuse_hints` is set and lists NV12 among two encode formats.
struct FakeVideoDriver {
  // The fields are static because the callbacks are plain function pointers and can capture no
  // test state.
  static inline bool refuse_hints = false;
  static inline int format_calls = 0;

  static VkResult VKAPI_PTR capabilities(VkPhysicalDevice, const VkVideoProfileInfoKHR* profile,
                                         VkVideoCapabilitiesKHR* caps) {
    // The H.264 profile record is read straight from pNext, so the probe must chain it first.
    const auto* h264 = static_cast<const VkVideoEncodeH264ProfileInfoKHR*>(profile->pNext);
    if (profile->videoCodecOperation != VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR ||
        h264 == nullptr || h264->stdProfileIdc != STD_VIDEO_H264_PROFILE_IDC_HIGH) {
      return VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR;
    }
    // A further link after the H.264 record means usage information was chained, and that is what
    // gets refused.
    if (refuse_hints && h264->pNext != nullptr)
      return VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR;
    caps->maxCodedExtent = {4096, 4096};
    caps->maxDpbSlots = 17;
    caps->maxActiveReferencePictures = 16;
    caps->minBitstreamBufferOffsetAlignment = 128;
    caps->minBitstreamBufferSizeAlignment = 64;
    std::strcpy(caps->stdHeaderVersion.extensionName, "VK_STD_vulkan_video_codec_h264_encode");
    caps->stdHeaderVersion.specVersion = 0x00400000;
    // The probe must chain encode capabilities into caps. Without them the call fails before rate
    // control is filled in.
    auto* encode = static_cast<VkVideoEncodeCapabilitiesKHR*>(caps->pNext);
    if (encode == nullptr || encode->sType != VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR) {
      return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Only CBR is offered, which is enough for the probe.
    encode->rateControlModes = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
    return VK_SUCCESS;
  }

  static VkResult VKAPI_PTR formats(VkPhysicalDevice, const VkPhysicalDeviceVideoFormatInfoKHR*,
                                    std::uint32_t* count, VkVideoFormatPropertiesKHR* properties) {
    ++format_calls;
    // This is the usual two-call pattern: a null array asks for the count, and the second call
    // fills the records.
    if (properties == nullptr) {
      *count = 2;
      return VK_SUCCESS;
    }
    properties[0].format = VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM;
    properties[1].format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    return VK_SUCCESS;
  }
};

TEST(VkProbe, ReadsTheDriversAnswersThroughTheChains) {
  InstanceFunctions fns;
  fns.vkGetPhysicalDeviceVideoCapabilitiesKHR = &FakeVideoDriver::capabilities;
  fns.vkGetPhysicalDeviceVideoFormatPropertiesKHR = &FakeVideoDriver::formats;
  // In both passes the formats are queried exactly twice. In the refusing pass, the attempt with
  // hints therefore failed before it ever reached the format query.
  for (const bool refuse : {false, true}) {
    FakeVideoDriver::refuse_hints = refuse;
    FakeVideoDriver::format_calls = 0;
    // A null physical device is enough, because the fakes never look at it.
    const auto probe = probe_vk_video_encoder(fns, VK_NULL_HANDLE);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->usage_hints, !refuse);
    EXPECT_EQ(probe->max_coded_extent.height, 4096u);
    EXPECT_EQ(probe->bitstream_alignment, 128u);
    EXPECT_EQ(std_header_version(probe->std_header.specVersion), "1.0.0");
    EXPECT_EQ(FakeVideoDriver::format_calls, 2);  // the count, then the records
  }
  // A loader without the video entry points means no encoder.
  EXPECT_FALSE(probe_vk_video_encoder(InstanceFunctions{}, VK_NULL_HANDLE));
}

}  // namespace
}  // namespace ovrin::vk

namespace ovrin::vk {
namespace {

// A context record built by hand: no Vulkan object behind it, only what is described.
TEST(VkProbe, DescribesTheContextsEncoder) {
  GpuContext context;
  // A default context has no video encoder, so there is nothing to describe.
  EXPECT_FALSE(describe_vk_encoder(context));
  VideoEncoderPart part;
  // The summary's queue count is the number of queue handles, here two.
  part.queues = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  part.probe.max_coded_extent = {4096, 2304};
  part.probe.std_header.specVersion = 0x00400000;
  // With no terminator in the name, the summary again reports "unnamed".
  std::memset(part.probe.std_header.extensionName, 'h', sizeof part.probe.std_header.extensionName);
  context.video_encoder = part;
  const auto summary = describe_vk_encoder(context);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->name, "unnamed");
  EXPECT_EQ(summary->version, "1.0.0");
  EXPECT_EQ(summary->max_width, 4096u);
  EXPECT_EQ(summary->max_height, 2304u);
  EXPECT_EQ(summary->queues, 2u);
}

TEST(VkProbe, DecodeNeedsTheVaDecodeEntrypoint) {
  GpuContext context;
  EXPECT_FALSE(gpu_can_decode(context));
  // Decoding needs va_caps to be present and its decode flag set; present but false still means no
  // decoder.
  context.va_caps = va::Caps{};
  EXPECT_FALSE(gpu_can_decode(context));
  context.va_caps->decode = true;
  EXPECT_TRUE(gpu_can_decode(context));
}

}  // namespace
}  // namespace ovrin::vk
