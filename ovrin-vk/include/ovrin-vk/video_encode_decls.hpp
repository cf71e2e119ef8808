/*
 * Supplies the final encode queue and H.264 encode API (the std encode syntax, the flag enums, the
 * structures, the function pointer types and the extension-added enum values) for the probe and
 * the encoder, so they compile against one API. A single test of the H.264 encode macro guards the
 * std syntax and both extensions together. The structures are plain C layouts with no
 * constructors. Their field order, widths and padding must equal the registry's, because a driver
 * reads each one by its sType, found by walking a pNext chain. Only function pointer types are
 * declared, so callers look these entry points up at run time.
 */
#pragma once
// The final (non-provisional) Vulkan Video H.264 encode API, declared here for system
// headers that predate it. Debian 12's headers carry only the provisional encode API (in
// vulkan_beta.h, with other layouts and other rate-control bit values), so the system
// header is included first and everything below is declared only when the system lacks
// the final H.264 encode extension. On newer systems this file declares nothing.
//
// Values that the extensions add to core enum types cannot join the system's enums; they
// are typed constants of the same names instead, so code reads the same either way.

#if defined(VK_ENABLE_BETA_EXTENSIONS)
#error "the provisional video encode API clashes with the final one used here"
#endif

#include <vulkan/vulkan_core.h>

#ifndef STD_VIDEO_H264_NO_REFERENCE_PICTURE
// Marks an unused entry of RefPicList0 or RefPicList1, and is needed even on systems that have the
// final API; the guard lets the system's own definition win.
#define STD_VIDEO_H264_NO_REFERENCE_PICTURE 0xFFU
#endif

#ifndef VK_KHR_video_encode_h264

// ---- std encode syntax, version 1.0.0 ----
// Defining the include guard keeps the provisional 0.9.8 file of the same name out.
#define VULKAN_VIDEO_CODEC_H264STD_ENCODE_H_ 1
// The std header's marker macro; code that tests it sees the H.264 encode syntax as present.
#define vulkan_video_codec_h264std_encode 1
// Version 1.0.0 in the video std version encoding (major << 22 | minor << 12 | patch).
#define VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_API_VERSION_1_0_0 0x00400000U
// The spec version equals the one API version declared here; a driver reports it for the standard
// header, which the probe keeps as std_header.
#define VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_SPEC_VERSION \
  VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_API_VERSION_1_0_0
// This name, with the version above, is what a driver's capabilities report for the std header, so
// it can be compared with `std_header_name` output.
#define VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME "VK_STD_vulkan_video_codec_h264_encode"

extern "C" {

// Each member is a bitmask with one bit per reference index, not a bool: bit i stands for list
// entry i.
struct StdVideoEncodeH264WeightTableFlags {
  uint32_t luma_weight_l0_flag;
  uint32_t chroma_weight_l0_flag;
  uint32_t luma_weight_l1_flag;
  uint32_t chroma_weight_l1_flag;
};

// Explicit weighted prediction values, read only when the PPS enables weighted prediction; entries
// past the active list lengths are not used.
struct StdVideoEncodeH264WeightTable {
  StdVideoEncodeH264WeightTableFlags flags;
  uint8_t luma_log2_weight_denom;
  uint8_t chroma_log2_weight_denom;
  int8_t luma_weight_l0[STD_VIDEO_H264_MAX_NUM_LIST_REF];
  int8_t luma_offset_l0[STD_VIDEO_H264_MAX_NUM_LIST_REF];
  int8_t chroma_weight_l0[STD_VIDEO_H264_MAX_NUM_LIST_REF][STD_VIDEO_H264_MAX_CHROMA_PLANES];
  int8_t chroma_offset_l0[STD_VIDEO_H264_MAX_NUM_LIST_REF][STD_VIDEO_H264_MAX_CHROMA_PLANES];
  int8_t luma_weight_l1[STD_VIDEO_H264_MAX_NUM_LIST_REF];
  int8_t luma_offset_l1[STD_VIDEO_H264_MAX_NUM_LIST_REF];
  int8_t chroma_weight_l1[STD_VIDEO_H264_MAX_NUM_LIST_REF][STD_VIDEO_H264_MAX_CHROMA_PLANES];
  int8_t chroma_offset_l1[STD_VIDEO_H264_MAX_NUM_LIST_REF][STD_VIDEO_H264_MAX_CHROMA_PLANES];
};

// The bitfield widths add up to 32, so the flags fill exactly one uint32_t as in the registry
// layout; reserved must stay zero.
struct StdVideoEncodeH264SliceHeaderFlags {
  uint32_t direct_spatial_mv_pred_flag : 1;
  uint32_t num_ref_idx_active_override_flag : 1;
  uint32_t reserved : 30;
};

// IdrPicFlag and is_reference decide whether the picture restarts the stream and whether its
// reconstruction may later serve as a reference.
struct StdVideoEncodeH264PictureInfoFlags {
  uint32_t IdrPicFlag : 1;
  uint32_t is_reference : 1;
  uint32_t no_output_of_prior_pics_flag : 1;
  uint32_t long_term_reference_flag : 1;
  uint32_t adaptive_ref_pic_marking_mode_flag : 1;
  uint32_t reserved : 27;
};

// For a picture held in a DPB slot; a short-term reference leaves used_for_long_term_reference
// clear.
struct StdVideoEncodeH264ReferenceInfoFlags {
  uint32_t used_for_long_term_reference : 1;
  uint32_t reserved : 31;
};

// Set a flag only when the matching modification array below holds entries.
struct StdVideoEncodeH264ReferenceListsInfoFlags {
  uint32_t ref_pic_list_modification_flag_l0 : 1;
  uint32_t ref_pic_list_modification_flag_l1 : 1;
  uint32_t reserved : 30;
};

// One ref_pic_list_modification entry; the idc decides which of the two numbers below is used.
struct StdVideoEncodeH264RefListModEntry {
  StdVideoH264ModificationOfPicNumsIdc modification_of_pic_nums_idc;
  uint16_t abs_diff_pic_num_minus1;
  uint16_t long_term_pic_num;
};

// One memory_management_control_operation; read only when adaptive_ref_pic_marking_mode_flag is
// set in the picture flags.
struct StdVideoEncodeH264RefPicMarkingEntry {
  StdVideoH264MemMgmtControlOp memory_management_control_operation;
  uint16_t difference_of_pic_nums_minus1;
  uint16_t long_term_pic_num;
  uint16_t long_term_frame_idx;
  uint16_t max_long_term_frame_idx_plus1;
};

// RefPicList0 and RefPicList1 hold DPB slot indices, not frame numbers; entries beyond the active
// count are set to STD_VIDEO_H264_NO_REFERENCE_PICTURE.
struct StdVideoEncodeH264ReferenceListsInfo {
  StdVideoEncodeH264ReferenceListsInfoFlags flags;
  // A stored value of 0 means one active reference, which is what a P picture with a single
  // reference uses.
  uint8_t num_ref_idx_l0_active_minus1;
  uint8_t num_ref_idx_l1_active_minus1;
  uint8_t RefPicList0[STD_VIDEO_H264_MAX_NUM_LIST_REF];
  uint8_t RefPicList1[STD_VIDEO_H264_MAX_NUM_LIST_REF];
  // The three counts give the lengths of the three arrays behind the pointers below; a count of
  // zero leaves its array unread.
  uint8_t refList0ModOpCount;
  uint8_t refList1ModOpCount;
  uint8_t refPicMarkingOpCount;
  // Padding that puts the pointers on their registry offsets; removing it would shift every field
  // after it.
  uint8_t reserved1[7];
  const StdVideoEncodeH264RefListModEntry* pRefList0ModOperations;
  const StdVideoEncodeH264RefListModEntry* pRefList1ModOperations;
  const StdVideoEncodeH264RefPicMarkingEntry* pRefPicMarkingOperations;
};

// frame_num and PicOrderCnt must agree with what the DPB slot info later reports for this picture
// once it serves as a reference.
struct StdVideoEncodeH264PictureInfo {
  StdVideoEncodeH264PictureInfoFlags flags;
  uint8_t seq_parameter_set_id;
  uint8_t pic_parameter_set_id;
  uint16_t idr_pic_id;
  StdVideoH264PictureType primary_pic_type;
  uint32_t frame_num;
  // The picture order count, a signed value that is not required to match frame_num.
  int32_t PicOrderCnt;
  uint8_t temporal_id;
  uint8_t reserved1[3];
  const StdVideoEncodeH264ReferenceListsInfo* pRefLists;
};

// Describes a picture already in a DPB slot; the driver checks a reference against these values,
// so they must repeat what the picture was encoded with.
struct StdVideoEncodeH264ReferenceInfo {
  StdVideoEncodeH264ReferenceInfoFlags flags;
  StdVideoH264PictureType primary_pic_type;
  uint32_t FrameNum;
  int32_t PicOrderCnt;
  uint16_t long_term_pic_num;
  uint16_t long_term_frame_idx;
  uint8_t temporal_id;
};

// slice_qp_delta offsets the PPS initial QP for this slice; pWeightTable only matters with
// explicit weighted prediction.
struct StdVideoEncodeH264SliceHeader {
  StdVideoEncodeH264SliceHeaderFlags flags;
  uint32_t first_mb_in_slice;
  StdVideoH264SliceType slice_type;
  int8_t slice_alpha_c0_offset_div2;
  int8_t slice_beta_offset_div2;
  int8_t slice_qp_delta;
  uint8_t reserved1;
  StdVideoH264CabacInitIdc cabac_init_idc;
  StdVideoH264DisableDeblockingFilterIdc disable_deblocking_filter_idc;
  const StdVideoEncodeH264WeightTable* pWeightTable;
};

// ---- VK_KHR_video_encode_queue ----
#define VK_KHR_video_encode_queue 1
// The extension's spec version number as declared here; it is not the std syntax version above.
#define VK_KHR_VIDEO_ENCODE_QUEUE_SPEC_VERSION 12
#define VK_KHR_VIDEO_ENCODE_QUEUE_EXTENSION_NAME "VK_KHR_video_encode_queue"

// Passed in VkVideoEncodeUsageInfoKHR; EncodeProfile asks for the ultra-low-latency mode when
// usage hints are on.
enum VkVideoEncodeTuningModeKHR {
  VK_VIDEO_ENCODE_TUNING_MODE_DEFAULT_KHR = 0,
  VK_VIDEO_ENCODE_TUNING_MODE_HIGH_QUALITY_KHR = 1,
  VK_VIDEO_ENCODE_TUNING_MODE_LOW_LATENCY_KHR = 2,
  VK_VIDEO_ENCODE_TUNING_MODE_ULTRA_LOW_LATENCY_KHR = 3,
  VK_VIDEO_ENCODE_TUNING_MODE_LOSSLESS_KHR = 4,
  VK_VIDEO_ENCODE_TUNING_MODE_MAX_ENUM_KHR = 0x7FFFFFFF
};

// Capability bits; a precedingExternallyEncodedBytes value other than zero needs the first bit.
enum VkVideoEncodeCapabilityFlagBitsKHR {
  VK_VIDEO_ENCODE_CAPABILITY_PRECEDING_EXTERNALLY_ENCODED_BYTES_BIT_KHR = 0x00000001,
  VK_VIDEO_ENCODE_CAPABILITY_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_DETECTION_BIT_KHR = 0x00000002,
  VK_VIDEO_ENCODE_CAPABILITY_FLAG_BITS_MAX_ENUM_KHR = 0x7FFFFFFF
};

// DEFAULT is zero and not a bit: it leaves the choice to the driver. DISABLED means constant QP
// taken from each slice's constantQp. choose_vk_encoder requires the CBR bit in the reported
// modes.
enum VkVideoEncodeRateControlModeFlagBitsKHR {
  VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DEFAULT_KHR = 0,
  VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR = 0x00000001,
  VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR = 0x00000002,
  VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR = 0x00000004,
  VK_VIDEO_ENCODE_RATE_CONTROL_MODE_FLAG_BITS_MAX_ENUM_KHR = 0x7FFFFFFF
};

// Selects what an encode feedback query returns; the values come back in increasing bit order, so
// offset precedes bytes written.
enum VkVideoEncodeFeedbackFlagBitsKHR {
  VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR = 0x00000001,
  VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR = 0x00000002,
  VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_HAS_OVERRIDES_BIT_KHR = 0x00000004,
  VK_VIDEO_ENCODE_FEEDBACK_FLAG_BITS_MAX_ENUM_KHR = 0x7FFFFFFF
};

// Usage hints are advisory; DEFAULT (zero) gives none.
enum VkVideoEncodeUsageFlagBitsKHR {
  VK_VIDEO_ENCODE_USAGE_DEFAULT_KHR = 0,
  VK_VIDEO_ENCODE_USAGE_TRANSCODING_BIT_KHR = 0x00000001,
  VK_VIDEO_ENCODE_USAGE_STREAMING_BIT_KHR = 0x00000002,
  VK_VIDEO_ENCODE_USAGE_RECORDING_BIT_KHR = 0x00000004,
  VK_VIDEO_ENCODE_USAGE_CONFERENCING_BIT_KHR = 0x00000008,
  VK_VIDEO_ENCODE_USAGE_FLAG_BITS_MAX_ENUM_KHR = 0x7FFFFFFF
};

// Content hints, also advisory; EncodeProfile marks its content as desktop.
enum VkVideoEncodeContentFlagBitsKHR {
  VK_VIDEO_ENCODE_CONTENT_DEFAULT_KHR = 0,
  VK_VIDEO_ENCODE_CONTENT_CAMERA_BIT_KHR = 0x00000001,
  VK_VIDEO_ENCODE_CONTENT_DESKTOP_BIT_KHR = 0x00000002,
  VK_VIDEO_ENCODE_CONTENT_RENDERED_BIT_KHR = 0x00000004,
  VK_VIDEO_ENCODE_CONTENT_FLAG_BITS_MAX_ENUM_KHR = 0x7FFFFFFF
};

// Plain VkFlags masks, so several bits of the enums above can be ORed into one value.
typedef VkFlags VkVideoEncodeFlagsKHR;
typedef VkFlags VkVideoEncodeCapabilityFlagsKHR;
typedef VkFlags VkVideoEncodeRateControlModeFlagsKHR;
typedef VkFlags VkVideoEncodeFeedbackFlagsKHR;
typedef VkFlags VkVideoEncodeUsageFlagsKHR;
typedef VkFlags VkVideoEncodeContentFlagsKHR;
typedef VkFlags VkVideoEncodeRateControlFlagsKHR;

// Chained into the video capabilities query; rateControlModes is the mask choose_vk_encoder tests
// for CBR.
struct VkVideoEncodeCapabilitiesKHR {
  VkStructureType sType;
  void* pNext;
  VkVideoEncodeCapabilityFlagsKHR flags;
  // A mask of VkVideoEncodeRateControlModeFlagBitsKHR bits, unlike rateControlMode in
  // VkVideoEncodeRateControlInfoKHR, which is a single bit.
  VkVideoEncodeRateControlModeFlagsKHR rateControlModes;
  uint32_t maxRateControlLayers;
  uint64_t maxBitrate;
  // Valid quality levels run from 0 to maxQualityLevels - 1.
  uint32_t maxQualityLevels;
  VkExtent2D encodeInputPictureGranularity;
  // Every bit requested when creating a feedback query pool must appear in this mask.
  VkVideoEncodeFeedbackFlagsKHR supportedEncodeFeedbackFlags;
};

// Joins the profile's pNext chain, so a profile with usage information is a different profile;
// images, buffers and the session must all name the same one.
struct VkVideoEncodeUsageInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkVideoEncodeUsageFlagsKHR videoUsageHints;
  VkVideoEncodeContentFlagsKHR videoContentHints;
  VkVideoEncodeTuningModeKHR tuningMode;
};

// Chained to the query pool create info together with the profile; the bits chosen fix how many
// values each query result holds.
struct VkQueryPoolVideoEncodeFeedbackCreateInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkVideoEncodeFeedbackFlagsKHR encodeFeedbackFlags;
};

// One rate layer; for CBR, averageBitrate and maxBitrate must be equal. Both are in bits per
// second.
struct VkVideoEncodeRateControlLayerInfoKHR {
  VkStructureType sType;
  const void* pNext;
  uint64_t averageBitrate;
  uint64_t maxBitrate;
  // The frame rate as a fraction; the denominator must not be zero.
  uint32_t frameRateNumerator;
  uint32_t frameRateDenominator;
};

// Given at begin coding to state the rate already set, and in a control command with the
// rate-control bit to set it, which matches the plan's begin_rate and program_rate.
struct VkVideoEncodeRateControlInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkVideoEncodeRateControlFlagsKHR flags;
  VkVideoEncodeRateControlModeFlagBitsKHR rateControlMode;
  uint32_t layerCount;
  const VkVideoEncodeRateControlLayerInfoKHR* pLayers;
  // The virtual buffer window in milliseconds, the VkRate vbv_ms that initial_vk_state raises to
  // at least 20; the initial size is the fill level at start and must stay within that window.
  uint32_t virtualBufferSizeInMs;
  uint32_t initialVirtualBufferSizeInMs;
};

// One picture's encode command. dstBufferOffset and dstBufferRange must honour the reported
// minimum bitstream offset and size alignments.
struct VkVideoEncodeInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkVideoEncodeFlagsKHR flags;
  VkBuffer dstBuffer;
  VkDeviceSize dstBufferOffset;
  VkDeviceSize dstBufferRange;
  VkVideoPictureResourceInfoKHR srcPictureResource;
  // The slot the reconstructed picture is written to, the plan's setup_slot; pReferenceSlots lists
  // only pictures referred to, none for an IDR.
  const VkVideoReferenceSlotInfoKHR* pSetupReferenceSlot;
  uint32_t referenceSlotCount;
  const VkVideoReferenceSlotInfoKHR* pReferenceSlots;
  // Bytes the caller adds in front of the coded output itself; a value other than zero needs the
  // matching capability bit.
  uint32_t precedingExternallyEncodedBytes;
};

// Names the session parameters whose encoded SPS/PPS bytes are wanted; the H.264 get info chained
// here picks which sets.
struct VkVideoEncodeSessionParametersGetInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkVideoSessionParametersKHR videoSessionParameters;
};

// hasOverrides reports that the driver changed some parameters, so the bytes it writes must be
// used in place of any encoding made by the caller.
struct VkVideoEncodeSessionParametersFeedbackInfoKHR {
  VkStructureType sType;
  void* pNext;
  VkBool32 hasOverrides;
};

// Asks for the preferred settings of one quality level of one profile; qualityLevel must be below
// maxQualityLevels.
struct VkPhysicalDeviceVideoEncodeQualityLevelInfoKHR {
  VkStructureType sType;
  const void* pNext;
  const VkVideoProfileInfoKHR* pVideoProfile;
  uint32_t qualityLevel;
};

struct VkVideoEncodeQualityLevelPropertiesKHR {
  VkStructureType sType;
  void* pNext;
  VkVideoEncodeRateControlModeFlagBitsKHR preferredRateControlMode;
  uint32_t preferredRateControlLayerCount;
};

// Chained to a control command with the quality-level bit, and to session parameters creation so
// both use the same level.
struct VkVideoEncodeQualityLevelInfoKHR {
  VkStructureType sType;
  const void* pNext;
  uint32_t qualityLevel;
};

// Follows the usual Vulkan two-call pattern: a null pData returns the size in pDataSize, and a
// second call fills a buffer of that size.
typedef VkResult(VKAPI_PTR* PFN_vkGetEncodedVideoSessionParametersKHR)(
    VkDevice device, const VkVideoEncodeSessionParametersGetInfoKHR* pVideoSessionParametersInfo,
    VkVideoEncodeSessionParametersFeedbackInfoKHR* pFeedbackInfo, size_t* pDataSize, void* pData);
// Records one encode inside a video coding scope begun on a queue of an encode-capable family.
typedef void(VKAPI_PTR* PFN_vkCmdEncodeVideoKHR)(VkCommandBuffer commandBuffer,
                                                 const VkVideoEncodeInfoKHR* pEncodeInfo);
// Fills VkVideoEncodeQualityLevelPropertiesKHR, which may carry the H.264 quality level properties
// in its pNext chain.
typedef VkResult(VKAPI_PTR* PFN_vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR)(
    VkPhysicalDevice physicalDevice,
    const VkPhysicalDeviceVideoEncodeQualityLevelInfoKHR* pQualityLevelInfo,
    VkVideoEncodeQualityLevelPropertiesKHR* pQualityLevelProperties);

// ---- VK_KHR_video_encode_h264 ----
#define VK_KHR_video_encode_h264 1
// The spec version of the final H.264 encode extension; the provisional one had different layouts.
#define VK_KHR_VIDEO_ENCODE_H264_SPEC_VERSION 14
#define VK_KHR_VIDEO_ENCODE_H264_EXTENSION_NAME "VK_KHR_video_encode_h264"

// H.264 encode capability bits; each optional feature used at encode time needs its bit set here.
enum VkVideoEncodeH264CapabilityFlagBitsKHR {
  VK_VIDEO_ENCODE_H264_CAPABILITY_HRD_COMPLIANCE_BIT_KHR = 0x00000001,
  VK_VIDEO_ENCODE_H264_CAPABILITY_PREDICTION_WEIGHT_TABLE_GENERATED_BIT_KHR = 0x00000002,
  VK_VIDEO_ENCODE_H264_CAPABILITY_ROW_UNALIGNED_SLICE_BIT_KHR = 0x00000004,
  VK_VIDEO_ENCODE_H264_CAPABILITY_DIFFERENT_SLICE_TYPE_BIT_KHR = 0x00000008,
  VK_VIDEO_ENCODE_H264_CAPABILITY_B_FRAME_IN_L0_LIST_BIT_KHR = 0x00000010,
  VK_VIDEO_ENCODE_H264_CAPABILITY_B_FRAME_IN_L1_LIST_BIT_KHR = 0x00000020,
  VK_VIDEO_ENCODE_H264_CAPABILITY_PER_PICTURE_TYPE_MIN_MAX_QP_BIT_KHR = 0x00000040,
  VK_VIDEO_ENCODE_H264_CAPABILITY_PER_SLICE_CONSTANT_QP_BIT_KHR = 0x00000080,
  VK_VIDEO_ENCODE_H264_CAPABILITY_GENERATE_PREFIX_NALU_BIT_KHR = 0x00000100,
  VK_VIDEO_ENCODE_H264_CAPABILITY_FLAG_BITS_MAX_ENUM_KHR = 0x7FFFFFFF
};

// Each bit says the driver can honour the named std syntax value; an UNSET bit refers to the
// flag's cleared value, not the feature missing.
enum VkVideoEncodeH264StdFlagBitsKHR {
  VK_VIDEO_ENCODE_H264_STD_SEPARATE_COLOR_PLANE_FLAG_SET_BIT_KHR = 0x00000001,
  VK_VIDEO_ENCODE_H264_STD_QPPRIME_Y_ZERO_TRANSFORM_BYPASS_FLAG_SET_BIT_KHR = 0x00000002,
  VK_VIDEO_ENCODE_H264_STD_SCALING_MATRIX_PRESENT_FLAG_SET_BIT_KHR = 0x00000004,
  VK_VIDEO_ENCODE_H264_STD_CHROMA_QP_INDEX_OFFSET_BIT_KHR = 0x00000008,
  VK_VIDEO_ENCODE_H264_STD_SECOND_CHROMA_QP_INDEX_OFFSET_BIT_KHR = 0x00000010,
  VK_VIDEO_ENCODE_H264_STD_PIC_INIT_QP_MINUS26_BIT_KHR = 0x00000020,
  VK_VIDEO_ENCODE_H264_STD_WEIGHTED_PRED_FLAG_SET_BIT_KHR = 0x00000040,
  VK_VIDEO_ENCODE_H264_STD_WEIGHTED_BIPRED_IDC_EXPLICIT_BIT_KHR = 0x00000080,
  VK_VIDEO_ENCODE_H264_STD_WEIGHTED_BIPRED_IDC_IMPLICIT_BIT_KHR = 0x00000100,
  VK_VIDEO_ENCODE_H264_STD_TRANSFORM_8X8_MODE_FLAG_SET_BIT_KHR = 0x00000200,
  VK_VIDEO_ENCODE_H264_STD_DIRECT_SPATIAL_MV_PRED_FLAG_UNSET_BIT_KHR = 0x00000400,
  VK_VIDEO_ENCODE_H264_STD_ENTROPY_CODING_MODE_FLAG_UNSET_BIT_KHR = 0x00000800,
  VK_VIDEO_ENCODE_H264_STD_ENTROPY_CODING_MODE_FLAG_SET_BIT_KHR = 0x00001000,
  VK_VIDEO_ENCODE_H264_STD_DIRECT_8X8_INFERENCE_FLAG_UNSET_BIT_KHR = 0x00002000,
  VK_VIDEO_ENCODE_H264_STD_CONSTRAINED_INTRA_PRED_FLAG_SET_BIT_KHR = 0x00004000,
  VK_VIDEO_ENCODE_H264_STD_DEBLOCKING_FILTER_DISABLED_BIT_KHR = 0x00008000,
  VK_VIDEO_ENCODE_H264_STD_DEBLOCKING_FILTER_ENABLED_BIT_KHR = 0x00010000,
  VK_VIDEO_ENCODE_H264_STD_DEBLOCKING_FILTER_PARTIAL_BIT_KHR = 0x00020000,
  VK_VIDEO_ENCODE_H264_STD_SLICE_QP_DELTA_BIT_KHR = 0x00080000,
  VK_VIDEO_ENCODE_H264_STD_DIFFERENT_SLICE_QP_DELTA_BIT_KHR = 0x00100000,
  VK_VIDEO_ENCODE_H264_STD_FLAG_BITS_MAX_ENUM_KHR = 0x7FFFFFFF
};

// The pattern bits describe the reference structure the caller promises; REGULAR_GOP asks the GOP
// counts below to be kept.
enum VkVideoEncodeH264RateControlFlagBitsKHR {
  VK_VIDEO_ENCODE_H264_RATE_CONTROL_ATTEMPT_HRD_COMPLIANCE_BIT_KHR = 0x00000001,
  VK_VIDEO_ENCODE_H264_RATE_CONTROL_REGULAR_GOP_BIT_KHR = 0x00000002,
  VK_VIDEO_ENCODE_H264_RATE_CONTROL_REFERENCE_PATTERN_FLAT_BIT_KHR = 0x00000004,
  VK_VIDEO_ENCODE_H264_RATE_CONTROL_REFERENCE_PATTERN_DYADIC_BIT_KHR = 0x00000008,
  VK_VIDEO_ENCODE_H264_RATE_CONTROL_TEMPORAL_LAYER_PATTERN_DYADIC_BIT_KHR = 0x00000010,
  VK_VIDEO_ENCODE_H264_RATE_CONTROL_FLAG_BITS_MAX_ENUM_KHR = 0x7FFFFFFF
};

typedef VkFlags VkVideoEncodeH264CapabilityFlagsKHR;
typedef VkFlags VkVideoEncodeH264StdFlagsKHR;
typedef VkFlags VkVideoEncodeH264RateControlFlagsKHR;

// Chained to VkVideoProfileInfoKHR; stdProfileIdc is High in EncodeProfile.
struct VkVideoEncodeH264ProfileInfoKHR {
  VkStructureType sType;
  const void* pNext;
  StdVideoH264ProfileIdc stdProfileIdc;
};

// A P picture with one reference needs maxPPictureL0ReferenceCount of at least 1. Constant QP
// values must lie within minQp to maxQp.
struct VkVideoEncodeH264CapabilitiesKHR {
  VkStructureType sType;
  void* pNext;
  VkVideoEncodeH264CapabilityFlagsKHR flags;
  StdVideoH264LevelIdc maxLevelIdc;
  uint32_t maxSliceCount;
  uint32_t maxPPictureL0ReferenceCount;
  uint32_t maxBPictureL0ReferenceCount;
  uint32_t maxL1ReferenceCount;
  uint32_t maxTemporalLayerCount;
  VkBool32 expectDyadicTemporalLayerPattern;
  int32_t minQp;
  int32_t maxQp;
  // When requiresGopRemainingFrames is true, each begin coding must chain the GOP remaining frame
  // info with useGopRemainingFrames set.
  VkBool32 prefersGopRemainingFrames;
  VkBool32 requiresGopRemainingFrames;
  VkVideoEncodeH264StdFlagsKHR stdSyntaxFlags;
};

// One value per picture type, used for QP limits and preferred constant QP.
struct VkVideoEncodeH264QpKHR {
  int32_t qpI;
  int32_t qpP;
  int32_t qpB;
};

// Frame size limits in bytes per picture type, used only with useMaxFrameSize.
struct VkVideoEncodeH264FrameSizeKHR {
  uint32_t frameISize;
  uint32_t framePSize;
  uint32_t frameBSize;
};

// The H.264 part of a quality level's preferences, filled only when chained to the generic
// properties.
struct VkVideoEncodeH264QualityLevelPropertiesKHR {
  VkStructureType sType;
  void* pNext;
  VkVideoEncodeH264RateControlFlagsKHR preferredRateControlFlags;
  uint32_t preferredGopFrameCount;
  uint32_t preferredIdrPeriod;
  uint32_t preferredConsecutiveBFrameCount;
  uint32_t preferredTemporalLayerCount;
  VkVideoEncodeH264QpKHR preferredConstantQp;
  uint32_t preferredMaxL0ReferenceCount;
  uint32_t preferredMaxL1ReferenceCount;
  VkBool32 preferredStdEntropyCodingModeFlag;
};

// With useMaxLevelIdc false, the session accepts up to the level the capabilities report.
struct VkVideoEncodeH264SessionCreateInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkBool32 useMaxLevelIdc;
  StdVideoH264LevelIdc maxLevelIdc;
};

// The initial parameter sets; each SPS is keyed by its id, and each PPS by its SPS id with its own
// id.
struct VkVideoEncodeH264SessionParametersAddInfoKHR {
  VkStructureType sType;
  const void* pNext;
  uint32_t stdSPSCount;
  const StdVideoH264SequenceParameterSet* pStdSPSs;
  uint32_t stdPPSCount;
  const StdVideoH264PictureParameterSet* pStdPPSs;
};

// The max counts are the capacity of the parameters object; with pParametersAddInfo null it starts
// empty.
struct VkVideoEncodeH264SessionParametersCreateInfoKHR {
  VkStructureType sType;
  const void* pNext;
  uint32_t maxStdSPSCount;
  uint32_t maxStdPPSCount;
  const VkVideoEncodeH264SessionParametersAddInfoKHR* pParametersAddInfo;
};

// Chained to VkVideoEncodeSessionParametersGetInfoKHR; with both write flags set, the driver
// writes the SPS with stdSPSId and the PPS with stdPPSId, both 0 for the sets of
// vk_parameter_sets.
struct VkVideoEncodeH264SessionParametersGetInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkBool32 writeStdSPS;
  VkBool32 writeStdPPS;
  uint32_t stdSPSId;
  uint32_t stdPPSId;
};

// Per-set override flags, read once the get call has written its bytes.
struct VkVideoEncodeH264SessionParametersFeedbackInfoKHR {
  VkStructureType sType;
  void* pNext;
  VkBool32 hasStdSPSOverrides;
  VkBool32 hasStdPPSOverrides;
};

// One slice; constantQp must be zero unless rate control is disabled.
struct VkVideoEncodeH264NaluSliceInfoKHR {
  VkStructureType sType;
  const void* pNext;
  int32_t constantQp;
  const StdVideoEncodeH264SliceHeader* pStdSliceHeader;
};

// pNaluSliceEntries holds naluSliceEntryCount entries, no more than maxSliceCount;
// generatePrefixNalu needs the prefix NALU capability bit.
struct VkVideoEncodeH264PictureInfoKHR {
  VkStructureType sType;
  const void* pNext;
  uint32_t naluSliceEntryCount;
  const VkVideoEncodeH264NaluSliceInfoKHR* pNaluSliceEntries;
  const StdVideoEncodeH264PictureInfo* pStdPictureInfo;
  VkBool32 generatePrefixNalu;
};

// Chained to each reference slot info, the setup slot included, so the driver knows the picture
// that slot holds or will hold.
struct VkVideoEncodeH264DpbSlotInfoKHR {
  VkStructureType sType;
  const void* pNext;
  const StdVideoEncodeH264ReferenceInfo* pStdReferenceInfo;
};

// Chained to VkVideoEncodeRateControlInfoKHR; temporalLayerCount must agree with the generic layer
// count when layers are given.
struct VkVideoEncodeH264RateControlInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkVideoEncodeH264RateControlFlagsKHR flags;
  uint32_t gopFrameCount;
  uint32_t idrPeriod;
  uint32_t consecutiveBFrameCount;
  uint32_t temporalLayerCount;
};

// Chained to one rate layer; each use flag gates the value after it.
struct VkVideoEncodeH264RateControlLayerInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkBool32 useMinQp;
  VkVideoEncodeH264QpKHR minQp;
  VkBool32 useMaxQp;
  VkVideoEncodeH264QpKHR maxQp;
  VkBool32 useMaxFrameSize;
  VkVideoEncodeH264FrameSizeKHR maxFrameSize;
};

// Chained at begin coding; the three counts are what remains of the current GOP per picture type.
struct VkVideoEncodeH264GopRemainingFrameInfoKHR {
  VkStructureType sType;
  const void* pNext;
  VkBool32 useGopRemainingFrames;
  uint32_t gopRemainingI;
  uint32_t gopRemainingP;
  uint32_t gopRemainingB;
};

}  // extern "C"

// ---- values the two extensions add to core and video-queue enum types ----
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_INFO_KHR =
    static_cast<VkStructureType>(1000299000);
// These values join system enums through static_cast; because every Vulkan enum carries a
// 0x7FFFFFFF entry, each value here lies in its enum's range. All values must equal the
// registry's, since drivers read them by value.
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR =
    static_cast<VkStructureType>(1000299001);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_LAYER_INFO_KHR =
    static_cast<VkStructureType>(1000299002);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR =
    static_cast<VkStructureType>(1000299003);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_USAGE_INFO_KHR =
    static_cast<VkStructureType>(1000299004);
inline constexpr VkStructureType
    VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR =
        static_cast<VkStructureType>(1000299005);
inline constexpr VkStructureType
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_ENCODE_QUALITY_LEVEL_INFO_KHR =
        static_cast<VkStructureType>(1000299006);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_QUALITY_LEVEL_PROPERTIES_KHR =
    static_cast<VkStructureType>(1000299007);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_QUALITY_LEVEL_INFO_KHR =
    static_cast<VkStructureType>(1000299008);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_GET_INFO_KHR =
    static_cast<VkStructureType>(1000299009);
inline constexpr VkStructureType
    VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_FEEDBACK_INFO_KHR =
        static_cast<VkStructureType>(1000299010);
// The queue family bit that marks a family able to run encode commands; the encoder's queue must
// come from such a family.
inline constexpr VkQueueFlagBits VK_QUEUE_VIDEO_ENCODE_BIT_KHR = static_cast<VkQueueFlagBits>(0x40);
// Usage bits declared with the profile list chained at image creation: SRC for the source image
// the pipeline copies into, DPB for the two reference images.
inline constexpr VkImageUsageFlagBits VK_IMAGE_USAGE_VIDEO_ENCODE_DST_BIT_KHR =
    static_cast<VkImageUsageFlagBits>(0x00002000);
inline constexpr VkImageUsageFlagBits VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR =
    static_cast<VkImageUsageFlagBits>(0x00004000);
inline constexpr VkImageUsageFlagBits VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR =
    static_cast<VkImageUsageFlagBits>(0x00008000);
// The bitstream buffer needs the DST bit, and like the images it must be created with the profile
// list chained.
inline constexpr VkBufferUsageFlagBits VK_BUFFER_USAGE_VIDEO_ENCODE_DST_BIT_KHR =
    static_cast<VkBufferUsageFlagBits>(0x00008000);
inline constexpr VkBufferUsageFlagBits VK_BUFFER_USAGE_VIDEO_ENCODE_SRC_BIT_KHR =
    static_cast<VkBufferUsageFlagBits>(0x00010000);
// Format feature bits that say a format such as NV12 can be encode input or DPB storage.
inline constexpr VkFormatFeatureFlagBits VK_FORMAT_FEATURE_VIDEO_ENCODE_INPUT_BIT_KHR =
    static_cast<VkFormatFeatureFlagBits>(0x08000000);
inline constexpr VkFormatFeatureFlagBits VK_FORMAT_FEATURE_VIDEO_ENCODE_DPB_BIT_KHR =
    static_cast<VkFormatFeatureFlagBits>(0x10000000);
// Layouts an encode expects: SRC for the source picture and DPB for setup and reference slots;
// images must be moved into them before the encode command runs.
inline constexpr VkImageLayout VK_IMAGE_LAYOUT_VIDEO_ENCODE_DST_KHR =
    static_cast<VkImageLayout>(1000299000);
inline constexpr VkImageLayout VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR =
    static_cast<VkImageLayout>(1000299001);
inline constexpr VkImageLayout VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR =
    static_cast<VkImageLayout>(1000299002);
// The query type for pools that return encode feedback: offset, bytes written and, with status
// requested, the result status.
inline constexpr VkQueryType VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR =
    static_cast<VkQueryType>(1000299000);
// Control command bits: RATE_CONTROL applies a chained rate info, QUALITY_LEVEL a chained quality
// level info; the core reset bit is what the plan's reset asks for on the first one.
inline constexpr VkVideoCodingControlFlagBitsKHR
    VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR =
        static_cast<VkVideoCodingControlFlagBitsKHR>(0x00000002);
inline constexpr VkVideoCodingControlFlagBitsKHR
    VK_VIDEO_CODING_CONTROL_ENCODE_QUALITY_LEVEL_BIT_KHR =
        static_cast<VkVideoCodingControlFlagBitsKHR>(0x00000004);
// Lets the driver optimize the parameter sets, which is why the feedback's override flags and its
// written parameter bytes matter.
inline constexpr VkVideoSessionCreateFlagBitsKHR
    VK_VIDEO_SESSION_CREATE_ALLOW_ENCODE_PARAMETER_OPTIMIZATIONS_BIT_KHR =
        static_cast<VkVideoSessionCreateFlagBitsKHR>(0x00000002);
// A negative query status: the coded picture did not fit the bitstream range. check_vk_feedback
// treats a bad status by dropping the reference, so the next picture is an IDR.
inline constexpr VkQueryResultStatusKHR
    VK_QUERY_RESULT_STATUS_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_KHR =
        static_cast<VkQueryResultStatusKHR>(-1000299000);
// Returned when session parameters or a begin coding rate hold std values the driver cannot
// honour.
inline constexpr VkResult VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR =
    static_cast<VkResult>(-1000299000);
// Synchronization2 types are 64-bit integer typedefs, not enums, so these need no cast: plain ULL
// literals have the right type.
inline constexpr VkPipelineStageFlagBits2 VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR =
    0x0000000008000000ULL;
// The read and write access bits for barriers around the encode stage, for the source and DPB
// images and the bitstream buffer.
inline constexpr VkAccessFlagBits2 VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR = 0x0000002000000000ULL;
inline constexpr VkAccessFlagBits2 VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR = 0x0000004000000000ULL;
// The same bit values as the 32-bit format features, for queries that return 64-bit feature masks.
inline constexpr VkFormatFeatureFlagBits2 VK_FORMAT_FEATURE_2_VIDEO_ENCODE_INPUT_BIT_KHR =
    0x0000000008000000ULL;
inline constexpr VkFormatFeatureFlagBits2 VK_FORMAT_FEATURE_2_VIDEO_ENCODE_DPB_BIT_KHR =
    0x0000000010000000ULL;

// Set in VkVideoProfileInfoKHR::videoCodecOperation, and tested in a queue family's video codec
// operations.
inline constexpr VkVideoCodecOperationFlagBitsKHR VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR =
    static_cast<VkVideoCodecOperationFlagBitsKHR>(0x00010000);
// sType values of the H.264 structures above, one each; a structure whose sType is wrong is not
// recognized in a chain.
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR =
    static_cast<VkStructureType>(1000038000);
inline constexpr VkStructureType
    VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR =
        static_cast<VkStructureType>(1000038001);
inline constexpr VkStructureType
    VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR =
        static_cast<VkStructureType>(1000038002);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR =
    static_cast<VkStructureType>(1000038003);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_DPB_SLOT_INFO_KHR =
    static_cast<VkStructureType>(1000038004);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_NALU_SLICE_INFO_KHR =
    static_cast<VkStructureType>(1000038005);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_GOP_REMAINING_FRAME_INFO_KHR =
    static_cast<VkStructureType>(1000038006);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR =
    static_cast<VkStructureType>(1000038007);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR =
    static_cast<VkStructureType>(1000038008);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR =
    static_cast<VkStructureType>(1000038009);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_CREATE_INFO_KHR =
    static_cast<VkStructureType>(1000038010);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_QUALITY_LEVEL_PROPERTIES_KHR =
    static_cast<VkStructureType>(1000038011);
inline constexpr VkStructureType
    VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR =
        static_cast<VkStructureType>(1000038012);
inline constexpr VkStructureType
    VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_FEEDBACK_INFO_KHR =
        static_cast<VkStructureType>(1000038013);

#endif  // VK_KHR_video_encode_h264
