// The video encode declarations must match the final API's x86-64 layout exactly: a wrong
// offset would hand the driver garbage without any diagnostic.
#include <gtest/gtest.h>

#include <cstddef>

#include "ovrin-vk/vulkan.hpp"

namespace {

// Checks both size and alignment at compile time; the message is the type's name, so a mismatch
// names the type.
#define SIZE(type, size, align) \
  static_assert(sizeof(type) == (size) && alignof(type) == (align), #type)
// Checks one member's byte offset; the message names both type and member.
#define AT(type, member, offset) \
  static_assert(offsetof(type, member) == (offset), #type "::" #member)

// std encode syntax 1.0.0
SIZE(StdVideoEncodeH264WeightTableFlags, 16, 4);
// The 16-byte flags come first, so the first weight field starts at byte 16.
SIZE(StdVideoEncodeH264WeightTable, 404, 4);
AT(StdVideoEncodeH264WeightTable, luma_log2_weight_denom, 16);
// The l0 arrays start 64 bytes apart (18, 82, 146), and each pinned offset also fixes the size of
// the array before it.
AT(StdVideoEncodeH264WeightTable, luma_weight_l0, 18);
AT(StdVideoEncodeH264WeightTable, chroma_weight_l0, 82);
AT(StdVideoEncodeH264WeightTable, chroma_offset_l0, 146);
AT(StdVideoEncodeH264WeightTable, luma_weight_l1, 210);
// luma_weight_l1 at 210 and chroma_offset_l1 at 338 leave 128 bytes between them, so any miscount
// in between moves this offset.
AT(StdVideoEncodeH264WeightTable, chroma_offset_l1, 338);
SIZE(StdVideoEncodeH264SliceHeaderFlags, 4, 4);
SIZE(StdVideoEncodeH264PictureInfoFlags, 4, 4);
SIZE(StdVideoEncodeH264ReferenceInfoFlags, 4, 4);
SIZE(StdVideoEncodeH264ReferenceListsInfoFlags, 4, 4);
SIZE(StdVideoEncodeH264RefListModEntry, 8, 4);
AT(StdVideoEncodeH264RefListModEntry, long_term_pic_num, 6);
SIZE(StdVideoEncodeH264RefPicMarkingEntry, 12, 4);
AT(StdVideoEncodeH264RefPicMarkingEntry, max_long_term_frame_idx_plus1, 10);
// Pointer members at 80 and 96 make this struct 8-aligned; reserved1 at 73 sits directly after the
// one-byte count at 72.
SIZE(StdVideoEncodeH264ReferenceListsInfo, 104, 8);
AT(StdVideoEncodeH264ReferenceListsInfo, RefPicList0, 6);
AT(StdVideoEncodeH264ReferenceListsInfo, RefPicList1, 38);
AT(StdVideoEncodeH264ReferenceListsInfo, refPicMarkingOpCount, 72);
AT(StdVideoEncodeH264ReferenceListsInfo, reserved1, 73);
AT(StdVideoEncodeH264ReferenceListsInfo, pRefList0ModOperations, 80);
AT(StdVideoEncodeH264ReferenceListsInfo, pRefPicMarkingOperations, 96);
// The pointer at 24 forces 8-byte alignment and a 32-byte size.
SIZE(StdVideoEncodeH264PictureInfo, 32, 8);
AT(StdVideoEncodeH264PictureInfo, idr_pic_id, 6);
AT(StdVideoEncodeH264PictureInfo, primary_pic_type, 8);
AT(StdVideoEncodeH264PictureInfo, frame_num, 12);
AT(StdVideoEncodeH264PictureInfo, PicOrderCnt, 16);
AT(StdVideoEncodeH264PictureInfo, temporal_id, 20);
AT(StdVideoEncodeH264PictureInfo, pRefLists, 24);
// With no pointer members, this struct aligns to 4.
SIZE(StdVideoEncodeH264ReferenceInfo, 24, 4);
AT(StdVideoEncodeH264ReferenceInfo, primary_pic_type, 4);
AT(StdVideoEncodeH264ReferenceInfo, FrameNum, 8);
AT(StdVideoEncodeH264ReferenceInfo, long_term_frame_idx, 18);
AT(StdVideoEncodeH264ReferenceInfo, temporal_id, 20);
SIZE(StdVideoEncodeH264SliceHeader, 32, 8);
AT(StdVideoEncodeH264SliceHeader, slice_type, 8);
AT(StdVideoEncodeH264SliceHeader, slice_qp_delta, 14);
AT(StdVideoEncodeH264SliceHeader, cabac_init_idc, 16);
AT(StdVideoEncodeH264SliceHeader, disable_deblocking_filter_idc, 20);
AT(StdVideoEncodeH264SliceHeader, pWeightTable, 24);

// VK_KHR_video_encode_queue
SIZE(VkVideoEncodeCapabilitiesKHR, 56, 8);
AT(VkVideoEncodeCapabilitiesKHR, rateControlModes, 20);
AT(VkVideoEncodeCapabilitiesKHR, maxBitrate, 32);
AT(VkVideoEncodeCapabilitiesKHR, maxQualityLevels, 40);
AT(VkVideoEncodeCapabilitiesKHR, encodeInputPictureGranularity, 44);
AT(VkVideoEncodeCapabilitiesKHR, supportedEncodeFeedbackFlags, 52);
SIZE(VkVideoEncodeUsageInfoKHR, 32, 8);
// tuningMode at 24 means exactly two 4-byte fields sit between pNext and it.
AT(VkVideoEncodeUsageInfoKHR, tuningMode, 24);
SIZE(VkQueryPoolVideoEncodeFeedbackCreateInfoKHR, 24, 8);
SIZE(VkVideoEncodeRateControlLayerInfoKHR, 40, 8);
AT(VkVideoEncodeRateControlLayerInfoKHR, maxBitrate, 24);
AT(VkVideoEncodeRateControlLayerInfoKHR, frameRateDenominator, 36);
SIZE(VkVideoEncodeRateControlInfoKHR, 48, 8);
AT(VkVideoEncodeRateControlInfoKHR, rateControlMode, 20);
AT(VkVideoEncodeRateControlInfoKHR, layerCount, 24);
AT(VkVideoEncodeRateControlInfoKHR, pLayers, 32);
AT(VkVideoEncodeRateControlInfoKHR, virtualBufferSizeInMs, 40);
AT(VkVideoEncodeRateControlInfoKHR, initialVirtualBufferSizeInMs, 44);
// srcPictureResource at 48 must span 48 bytes, because pSetupReferenceSlot begins at 96.
SIZE(VkVideoEncodeInfoKHR, 128, 8);
AT(VkVideoEncodeInfoKHR, dstBuffer, 24);
AT(VkVideoEncodeInfoKHR, dstBufferOffset, 32);
AT(VkVideoEncodeInfoKHR, dstBufferRange, 40);
AT(VkVideoEncodeInfoKHR, srcPictureResource, 48);
// Pointers at 96 and 112 with a count at 104 give the 128-byte total once the last field at 120 is
// included.
AT(VkVideoEncodeInfoKHR, pSetupReferenceSlot, 96);
AT(VkVideoEncodeInfoKHR, referenceSlotCount, 104);
AT(VkVideoEncodeInfoKHR, pReferenceSlots, 112);
AT(VkVideoEncodeInfoKHR, precedingExternallyEncodedBytes, 120);
SIZE(VkVideoEncodeSessionParametersGetInfoKHR, 24, 8);
SIZE(VkVideoEncodeSessionParametersFeedbackInfoKHR, 24, 8);
SIZE(VkPhysicalDeviceVideoEncodeQualityLevelInfoKHR, 32, 8);
AT(VkPhysicalDeviceVideoEncodeQualityLevelInfoKHR, qualityLevel, 24);
SIZE(VkVideoEncodeQualityLevelPropertiesKHR, 24, 8);
SIZE(VkVideoEncodeQualityLevelInfoKHR, 24, 8);

// VK_KHR_video_encode_h264
SIZE(VkVideoEncodeH264ProfileInfoKHR, 24, 8);
// The H.264 structs use the same 16-byte header, so maxLevelIdc at 20 has one 4-byte field before
// it.
SIZE(VkVideoEncodeH264CapabilitiesKHR, 72, 8);
AT(VkVideoEncodeH264CapabilitiesKHR, maxLevelIdc, 20);
AT(VkVideoEncodeH264CapabilitiesKHR, expectDyadicTemporalLayerPattern, 44);
AT(VkVideoEncodeH264CapabilitiesKHR, stdSyntaxFlags, 64);
SIZE(VkVideoEncodeH264QpKHR, 12, 4);
SIZE(VkVideoEncodeH264FrameSizeKHR, 12, 4);
SIZE(VkVideoEncodeH264QualityLevelPropertiesKHR, 64, 8);
AT(VkVideoEncodeH264QualityLevelPropertiesKHR, preferredConstantQp, 36);
AT(VkVideoEncodeH264QualityLevelPropertiesKHR, preferredStdEntropyCodingModeFlag, 56);
SIZE(VkVideoEncodeH264SessionCreateInfoKHR, 24, 8);
SIZE(VkVideoEncodeH264SessionParametersAddInfoKHR, 48, 8);
AT(VkVideoEncodeH264SessionParametersAddInfoKHR, pStdSPSs, 24);
AT(VkVideoEncodeH264SessionParametersAddInfoKHR, stdPPSCount, 32);
AT(VkVideoEncodeH264SessionParametersAddInfoKHR, pStdPPSs, 40);
SIZE(VkVideoEncodeH264SessionParametersCreateInfoKHR, 32, 8);
AT(VkVideoEncodeH264SessionParametersCreateInfoKHR, pParametersAddInfo, 24);
SIZE(VkVideoEncodeH264SessionParametersGetInfoKHR, 32, 8);
AT(VkVideoEncodeH264SessionParametersGetInfoKHR, stdPPSId, 28);
SIZE(VkVideoEncodeH264SessionParametersFeedbackInfoKHR, 24, 8);
SIZE(VkVideoEncodeH264NaluSliceInfoKHR, 32, 8);
AT(VkVideoEncodeH264NaluSliceInfoKHR, pStdSliceHeader, 24);
SIZE(VkVideoEncodeH264PictureInfoKHR, 48, 8);
AT(VkVideoEncodeH264PictureInfoKHR, pNaluSliceEntries, 24);
AT(VkVideoEncodeH264PictureInfoKHR, pStdPictureInfo, 32);
AT(VkVideoEncodeH264PictureInfoKHR, generatePrefixNalu, 40);
SIZE(VkVideoEncodeH264DpbSlotInfoKHR, 24, 8);
SIZE(VkVideoEncodeH264RateControlInfoKHR, 40, 8);
AT(VkVideoEncodeH264RateControlInfoKHR, temporalLayerCount, 32);
// Flag fields before minQp, maxQp and maxFrameSize pin where each optional limit begins.
SIZE(VkVideoEncodeH264RateControlLayerInfoKHR, 64, 8);
AT(VkVideoEncodeH264RateControlLayerInfoKHR, minQp, 20);
AT(VkVideoEncodeH264RateControlLayerInfoKHR, useMaxQp, 32);
AT(VkVideoEncodeH264RateControlLayerInfoKHR, maxQp, 36);
AT(VkVideoEncodeH264RateControlLayerInfoKHR, useMaxFrameSize, 48);
AT(VkVideoEncodeH264RateControlLayerInfoKHR, maxFrameSize, 52);
SIZE(VkVideoEncodeH264GopRemainingFrameInfoKHR, 32, 8);

// The final values, not the provisional ones of the same names.
static_assert(VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR == 2);
static_assert(VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR == 4);
// Structure type and flag values are compared by the driver at run time, so a wrong constant would
// not show up as a compile error elsewhere.
static_assert(VK_STRUCTURE_TYPE_VIDEO_ENCODE_USAGE_INFO_KHR == 1000299004);
static_assert(VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR == 1000038007);
static_assert(VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR == 0x00010000);
static_assert(VK_QUEUE_VIDEO_ENCODE_BIT_KHR == 0x40);
static_assert(VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR == 0x4000);
static_assert(VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR == -1000299000);
static_assert(VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR == 0x0000004000000000ULL);
static_assert(STD_VIDEO_H264_NO_REFERENCE_PICTURE == 0xFFU);
static_assert(VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_SPEC_VERSION == 0x00400000);

#undef SIZE
#undef AT

// The names are strings, so they are compared by content at run time rather than in static_assert.
TEST(VkDecls, ExtensionNamesAreTheFinalOnes) {
  EXPECT_STREQ(VK_KHR_VIDEO_ENCODE_QUEUE_EXTENSION_NAME, "VK_KHR_video_encode_queue");
  EXPECT_STREQ(VK_KHR_VIDEO_ENCODE_H264_EXTENSION_NAME, "VK_KHR_video_encode_h264");
  EXPECT_STREQ(VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME,
               "VK_STD_vulkan_video_codec_h264_encode");
}

}  // namespace
