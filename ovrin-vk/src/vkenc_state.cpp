/*
 * Keeps the CPU-side bookkeeping for the Vulkan H.264 encoder: picture numbering, the two DPB
 * slots, the rate in effect and any requested rate change. plan_vk_picture reads and updates a
 * VkEncodeState to choose IDR or P, the setup and reference slots, and which rate to program.
 * commit_vk_picture runs after a successful submit and makes the new picture the reference.
 * check_vk_feedback drops the reference after a failed encode, so the next plan starts an IDR. The
 * remaining helpers size the coded frame and bitstream buffer, build the SPS/PPS and assemble
 * Annex B access units.
 */
#include "ovrin-vk/vkenc_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ovrin::vk {
namespace {

constexpr std::uint32_t MIN_FRAMERATE = 1;
constexpr std::uint32_t MIN_VBV_MS = 20;
constexpr std::int32_t QUERY_RESULT_STATUS_COMPLETE = 1;

}  // namespace

VkEncodeState initial_vk_state(const sw::EncoderConfig& config) {
  VkEncodeState state;
  state.config = config;
  // The framerate is raised to at least 1 and the vbv to at least 20 ms, so framerate 0 becomes 1.
  // request_vk_rate applies the same floors.
  state.config.framerate = std::max(config.framerate, MIN_FRAMERATE);
  state.config.vbv_ms = std::max(config.vbv_ms, MIN_VBV_MS);
  return state;
}

VkPicturePlan plan_vk_picture(VkEncodeState& state, bool force_keyframe) {
  VkPicturePlan plan;
  plan.idr = force_keyframe || !state.reference_valid;
  if (plan.idr) {
    const bool any_slot_used = std::any_of(state.slots.begin(), state.slots.end(),
                                           [](const DpbSlot& slot) { return slot.kind != DpbKind::Empty; });
    // idr_pic_id advances only once some picture has been committed, so the first IDR keeps its
    // starting value.
    if (any_slot_used) ++state.idr_pic_id;
    state.frame_num = 0;
    state.pic_order_cnt = 0;
    state.reference_valid = false;
  }
  plan.idr_pic_id = state.idr_pic_id;
  plan.frame_num = state.frame_num;
  plan.pic_order_cnt = static_cast<std::int32_t>(state.pic_order_cnt);
  if (plan.idr) {
    plan.setup_slot = 0;
  } else {
    // The two slots alternate: with the reference in slot 0, the picture is set up in slot 1, and
    // the next picture goes back to slot 0.
    plan.setup_slot = 1 - state.reference_slot;
    plan.reference_slot = state.reference_slot;
    plan.reference = state.slots[state.reference_slot];
    if (plan.reference.kind == DpbKind::Empty) {
      // While the reference is valid its slot holds a picture; anything else is a bug here.
      std::fputs("the reference slot holds a picture\n", stderr);
      std::abort();
    }
  }

  // A pending rate is taken on every plan, so each request is programmed at most once.
  const std::optional<VkRate> taken = std::exchange(state.pending_rate, std::nullopt);
  plan.begin_rate = state.current_rate;
  // On the first picture, the config rate is programmed with reset true and rate_changed false. On
  // a later request, that rate is programmed with reset false and rate_changed true. Otherwise
  // nothing is programmed and only begin_rate carries the current rate.
  if (!state.current_rate || taken) {
    const VkRate rate = taken.value_or(
        VkRate{state.config.bitrate, state.config.framerate, state.config.vbv_ms});
    plan.program_rate = rate;
    plan.reset = !state.current_rate.has_value();
    plan.rate_changed = state.current_rate.has_value();
    state.current_rate = rate;
    // config follows the programmed rate, so it reflects what the session runs at.
    state.config.bitrate = rate.bitrate;
    state.config.framerate = rate.framerate;
    state.config.vbv_ms = rate.vbv_ms;
  }
  return plan;
}

void commit_vk_picture(VkEncodeState& state, const VkPicturePlan& plan) {
  state.slots[plan.setup_slot] = DpbSlot{plan.idr ? DpbKind::Idr : DpbKind::P, plan.frame_num,
                                         plan.pic_order_cnt};
  state.reference_valid = true;
  state.reference_slot = plan.setup_slot;
  ++state.frame_num;  // u16: wraps at 65536
  // Like frame_num, pic_order_cnt restarts at 0 on each IDR. plan_vk_picture passes it on as
  // int32.
  ++state.pic_order_cnt;
}

void request_vk_rate(VkEncodeState& state, std::uint32_t bitrate, std::uint32_t framerate,
                     std::uint32_t vbv_ms) {
  const VkRate wanted{bitrate, std::max(framerate, MIN_FRAMERATE), std::max(vbv_ms, MIN_VBV_MS)};
  // A request is dropped if it equals the pending rate, or if nothing is pending and it equals the
  // current rate. Otherwise the newest request replaces any pending one.
  if (state.pending_rate == wanted) return;
  if (!state.pending_rate && state.current_rate == wanted) return;
  state.pending_rate = wanted;
}

Result<void> check_vk_feedback(VkEncodeState& state, std::uint32_t offset, std::uint32_t bytes,
                               std::int32_t status, std::uint64_t buffer_size) {
  if (status != QUERY_RESULT_STATUS_COMPLETE) {
    state.reference_valid = false;
    return tl::unexpected(
        Error::unsupported(fmt::format("vulkan video encode failed with status {}", status)));
  }
  // The sum is taken in 64 bits, so a large offset plus byte count cannot wrap past the check.
  if (std::uint64_t{offset} + bytes > buffer_size) {
    state.reference_valid = false;
    return tl::unexpected(Error::unsupported(fmt::format(
        "encoded {} bytes at {} overflow the {} byte bitstream buffer", bytes, offset, buffer_size)));
  }
  return {};
}

bool starts_with_start_code(std::span<const std::uint8_t> bytes) {
  // Both the 3-byte 00 00 01 and the 4-byte 00 00 00 01 forms count. Shorter input gives false.
  if (bytes.size() >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) return true;
  return bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

std::vector<std::uint8_t> vk_access_unit(bool keyframe, std::span<const std::uint8_t> parameter_sets,
                                         std::span<const std::uint8_t> coded) {
  static constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};
  std::vector<std::uint8_t> unit;
  unit.reserve((keyframe ? parameter_sets.size() : 0) + sizeof START_CODE + coded.size());
  if (keyframe) unit.insert(unit.end(), parameter_sets.begin(), parameter_sets.end());
  // A 4-byte start code is added only when the coded bytes do not begin with one.
  if (!starts_with_start_code(coded)) unit.insert(unit.end(), std::begin(START_CODE), std::end(START_CODE));
  unit.insert(unit.end(), coded.begin(), coded.end());
  return unit;
}

Result<VkExtent2D> vk_coded_extent(std::uint32_t width, std::uint32_t height, VkExtent2D maximum) {
  // Both sides go through coded_side and must fit within the probed maximum; otherwise the result
  // is an unsupported error.
  const VkExtent2D coded{coded_side(width), coded_side(height)};
  if (coded.width > maximum.width || coded.height > maximum.height) {
    return tl::unexpected(Error::unsupported(fmt::format("{}x{} exceeds the encoder maximum {}x{}",
                                                         coded.width, coded.height, maximum.width,
                                                         maximum.height)));
  }
  return coded;
}

std::uint64_t vk_bitstream_size(VkExtent2D coded, std::uint64_t alignment) {
  constexpr std::uint64_t MIN_SIZE = 1 << 20;
  const std::uint32_t product = coded.width * coded.height * 2;  // 32-bit product by design
  // The size is at least 1 MiB, then rounded up to a multiple of the larger of alignment and 4096.
  // For example, 1920x1088 gives 4,177,920 bytes, which is already 1020 times 4096.
  const std::uint64_t size = std::max<std::uint64_t>(product, MIN_SIZE);
  const std::uint64_t unit = std::max<std::uint64_t>(alignment, 4096);
  return (size + unit - 1) / unit * unit;
}

VkParameterSets vk_parameter_sets(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t coded_width = coded_side(width);
  const std::uint32_t coded_height = coded_side(height);
  VkParameterSets sets;
  StdVideoH264SequenceParameterSet& sps = sets.sps;
  sps.profile_idc = STD_VIDEO_H264_PROFILE_IDC_HIGH;
  sps.level_idc = STD_VIDEO_H264_LEVEL_IDC_5_2;
  sps.chroma_format_idc = STD_VIDEO_H264_CHROMA_FORMAT_IDC_420;
  sps.seq_parameter_set_id = 0;
  sps.bit_depth_luma_minus8 = 0;
  sps.bit_depth_chroma_minus8 = 0;
  // A log2_max_frame_num of 16 gives max_frame_num 65536, which matches the u16 wrap in
  // commit_vk_picture. The POC lsb range has the same size.
  sps.log2_max_frame_num_minus4 = 12;
  sps.pic_order_cnt_type = STD_VIDEO_H264_POC_TYPE_0;
  sps.log2_max_pic_order_cnt_lsb_minus4 = 12;
  // One reference frame matches the session's single active reference picture.
  sps.max_num_ref_frames = 1;
  sps.flags.direct_8x8_inference_flag = 1;
  sps.flags.frame_mbs_only_flag = 1;
  sps.flags.frame_cropping_flag = (coded_width != width || coded_height != height) ? 1 : 0;
  sps.pic_width_in_mbs_minus1 = coded_width / 16 - 1;
  sps.pic_height_in_map_units_minus1 = coded_height / 16 - 1;
  sps.frame_crop_left_offset = 0;
  sps.frame_crop_top_offset = 0;
  // For 4:2:0 frame coding, crop offsets count 2-sample units. If coded_side turns height 1080
  // into 1088, the bottom offset is 4. Cropping is flagged only when a side was padded.
  sps.frame_crop_right_offset = (coded_width - width) / 2;
  sps.frame_crop_bottom_offset = (coded_height - height) / 2;

  StdVideoH264PictureParameterSet& pps = sets.pps;
  pps.seq_parameter_set_id = 0;
  pps.pic_parameter_set_id = 0;
  // CABAC entropy coding is paired with cabac_init_idc in each slice header.
  pps.flags.entropy_coding_mode_flag = 1;
  pps.flags.deblocking_filter_control_present_flag = 1;
  pps.num_ref_idx_l0_default_active_minus1 = 0;
  pps.num_ref_idx_l1_default_active_minus1 = 0;
  pps.weighted_bipred_idc = STD_VIDEO_H264_WEIGHTED_BIPRED_IDC_DEFAULT;
  return sets;
}

}  // namespace ovrin::vk
