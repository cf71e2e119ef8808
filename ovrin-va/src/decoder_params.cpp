/*
 * Fills the three VA-API H.264 decode structures (picture parameters, inverse-quantisation matrix
 * and slice parameters) from the parsed SPS, PPS, slice headers and the DPB picture picked for the
 * frame. Surface IDs are looked up in the `surfaces` span by DPB slot number, taken from
 * picture.target and from each RefCandidate's slot, so that span must cover every slot used.
 * Reference positions are filled by reference_entry, and those left over are padded with
 * invalid_entry, so every reference array handed to the driver is fully set. Pictures are always
 * described as 8-bit frames: field_pic_flag and both bit depths are fixed at zero, and RefPicList1
 * is always empty.
 */
#include "ovrin-va/decoder_params.hpp"

#include <algorithm>
#include <cstring>

namespace ovrin::va {
namespace {

// Bits 0 to 5 of ScalingLists::present, one per 4x4 list; the 8x8 lists use bits 6 and 7, matching
// the `6 + i` test in decode_iq_matrix.
constexpr std::uint16_t lists_4x4 = 0x3F;
constexpr std::uint16_t lists_8x8 = 0xC0;  // 8x8 luma intra and inter (lists 6 and 7)

// The weight implied for an entry with no explicit weight is 1 << denom, so denom 5 gives 32; with
// offset 0 this leaves the predicted sample unchanged.
std::int16_t default_weight(std::uint8_t log2_denom) { return static_cast<std::int16_t>(1 << log2_denom); }

}  // namespace

// Both field order counts take the frame's POC because only frames are decoded. Every entry is
// short-term because dpb.cpp rejects long-term marking. candidate.slot indexes `surfaces`
// unchecked.
VAPictureH264 reference_entry(const RefCandidate& candidate, std::span<const VASurfaceID> surfaces) {
  VAPictureH264 entry{};
  entry.picture_id = surfaces[candidate.slot];
  entry.frame_idx = candidate.frame_num;
  entry.flags = VA_PICTURE_H264_SHORT_TERM_REFERENCE;
  entry.TopFieldOrderCnt = candidate.poc;
  entry.BottomFieldOrderCnt = candidate.poc;
  return entry;
}

// An unused position carries both VA_INVALID_SURFACE and the INVALID flag.
VAPictureH264 invalid_entry() {
  VAPictureH264 entry{};
  entry.picture_id = VA_INVALID_SURFACE;
  entry.flags = VA_PICTURE_H264_INVALID;
  return entry;
}

VAPictureParameterBufferH264 decode_picture_params(const Sps& sps, const Pps& pps, const SliceHeader& first,
                                                   const DpbPicture& picture, std::span<const VASurfaceID> surfaces) {
  VAPictureParameterBufferH264 p{};
  // For a non-reference picture, target is one past the last DPB slot, so `surfaces` needs one
  // more entry than there are slots.
  p.CurrPic.picture_id = surfaces[picture.target];
  p.CurrPic.frame_idx = first.frame_num;
  p.CurrPic.flags = 0;
  p.CurrPic.TopFieldOrderCnt = picture.poc;
  p.CurrPic.BottomFieldOrderCnt = picture.poc;
  constexpr std::size_t frames = std::size(p.ReferenceFrames);
  for (std::size_t i = 0; i < frames; ++i) {
    // Candidates fill the leading positions in DPB slot order; any past the array's length are not
    // sent.
    p.ReferenceFrames[i] = i < picture.candidates.size() ? reference_entry(picture.candidates[i], surfaces) : invalid_entry();
  }
  p.picture_width_in_mbs_minus1 = static_cast<std::uint16_t>(sps.pic_width_in_mbs_minus1);
  p.picture_height_in_mbs_minus1 = static_cast<std::uint16_t>(sps.pic_height_in_map_units_minus1);
  p.bit_depth_luma_minus8 = 0;
  p.bit_depth_chroma_minus8 = 0;
  p.num_ref_frames = sps.max_num_ref_frames;
  auto& seq = p.seq_fields.bits;
  seq.chroma_format_idc = sps.chroma_format_idc;
  seq.residual_colour_transform_flag = sps.separate_colour_plane_flag;
  seq.gaps_in_frame_num_value_allowed_flag = sps.gaps_in_frame_num_value_allowed_flag;
  seq.frame_mbs_only_flag = sps.frame_mbs_only_flag;
  seq.mb_adaptive_frame_field_flag = sps.mb_adaptive_frame_field_flag;
  seq.direct_8x8_inference_flag = sps.direct_8x8_inference_flag;
  // level_idc holds ten times the level, so this is set from level 3.1 upward (level_idc 31 and
  // higher).
  seq.MinLumaBiPredSize8x8 = sps.level_idc > 30;
  seq.log2_max_frame_num_minus4 = sps.log2_max_frame_num_minus4;
  seq.pic_order_cnt_type = sps.pic_order_cnt_type;
  seq.log2_max_pic_order_cnt_lsb_minus4 = sps.log2_max_pic_order_cnt_lsb_minus4;
  seq.delta_pic_order_always_zero_flag = sps.delta_pic_order_always_zero_flag;
  p.pic_init_qp_minus26 = pps.pic_init_qp_minus26;
  p.pic_init_qs_minus26 = pps.pic_init_qs_minus26;
  p.chroma_qp_index_offset = pps.chroma_qp_index_offset;
  p.second_chroma_qp_index_offset = pps.second_chroma_qp_index_offset;
  auto& pic = p.pic_fields.bits;
  pic.entropy_coding_mode_flag = pps.entropy_coding_mode_flag;
  pic.weighted_pred_flag = pps.weighted_pred_flag;
  pic.weighted_bipred_idc = pps.weighted_bipred_idc;
  pic.transform_8x8_mode_flag = pps.transform_8x8_mode_flag;
  pic.field_pic_flag = 0;
  pic.constrained_intra_pred_flag = pps.constrained_intra_pred_flag;
  pic.pic_order_present_flag = pps.bottom_field_pic_order_in_frame_present_flag;
  pic.deblocking_filter_control_present_flag = pps.deblocking_filter_control_present_flag;
  pic.redundant_pic_cnt_present_flag = pps.redundant_pic_cnt_present_flag;
  // The current picture's reference status comes from the first slice's nal_ref_idc, not from
  // CurrPic.flags, which stays 0.
  pic.reference_pic_flag = first.nal_ref_idc != 0;
  p.frame_num = static_cast<std::uint16_t>(first.frame_num);
  return p;
}

// Starts from a flat matrix of 16s, which is also the result when neither parameter set carries
// lists. For example, with transform_8x8_mode_flag set, `used` is 0xFF, so a present mask of 0x7F
// (list 7 missing) is rejected.
Result<VAIQMatrixBufferH264> decode_iq_matrix(const Sps& sps, const Pps& pps) {
  VAIQMatrixBufferH264 m{};
  std::memset(m.ScalingList4x4, 16, sizeof m.ScalingList4x4);
  std::memset(m.ScalingList8x8, 16, sizeof m.ScalingList8x8);
  // Both sets are checked even when the PPS lists override the SPS ones, so a use_default bit in
  // either one fails.
  for (const auto* lists : {&sps.seq_scaling_lists, &pps.pic_scaling_lists}) {
    if (*lists && (*lists)->use_default != 0) return bitstream_error("default scaling matrices are not supported");
  }
  // PPS lists take precedence over SPS lists.
  const ScalingLists* in_force = pps.pic_scaling_lists   ? &*pps.pic_scaling_lists
                                 : sps.seq_scaling_lists ? &*sps.seq_scaling_lists
                                                         : nullptr;
  if (in_force == nullptr) return m;
  const std::uint16_t used = lists_4x4 | (pps.transform_8x8_mode_flag ? lists_8x8 : 0);
  if ((in_force->present & used) != used) {
    return bitstream_error("scaling matrix with absent lists is not supported");
  }
  for (std::size_t i = 0; i < 6; ++i) {
    std::copy(in_force->list_4x4[i].begin(), in_force->list_4x4[i].end(), m.ScalingList4x4[i]);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    // An 8x8 list is copied only if it is present; with the 8x8 transform off, it may be absent
    // and stays flat.
    if ((in_force->present & (1u << (6 + i))) != 0) {
      std::copy(in_force->list_8x8[i].begin(), in_force->list_8x8[i].end(), m.ScalingList8x8[i]);
    }
  }
  return m;
}

// The whole NAL unit goes to the driver as one buffer starting at offset 0.
VASliceParameterBufferH264 decode_slice_params(const SliceHeader& slice, std::size_t nal_size,
                                               std::span<const RefCandidate> list0,
                                               std::span<const VASurfaceID> surfaces) {
  VASliceParameterBufferH264 s{};
  s.slice_data_size = static_cast<std::uint32_t>(nal_size);
  s.slice_data_offset = 0;
  s.slice_data_flag = VA_SLICE_DATA_FLAG_ALL;
  // Adds 8 bits for the one-byte NAL header that starts the buffer, so 27 header bits give an
  // offset of 35.
  s.slice_data_bit_offset = static_cast<std::uint16_t>(slice.header_bits + 8);
  s.first_mb_in_slice = static_cast<std::uint16_t>(slice.first_mb_in_slice);
  s.slice_type = slice.slice_type.value_or(slice_type_i);
  s.direct_spatial_mv_pred_flag = slice.direct_spatial_mv_pred_flag;
  s.num_ref_idx_l0_active_minus1 = slice.num_ref_idx_l0_active_minus1;
  s.num_ref_idx_l1_active_minus1 = slice.num_ref_idx_l1_active_minus1;
  s.cabac_init_idc = slice.cabac_init_idc;
  s.slice_qp_delta = slice.slice_qp_delta;
  s.disable_deblocking_filter_idc = slice.disable_deblocking_filter_idc;
  s.slice_alpha_c0_offset_div2 = slice.slice_alpha_c0_offset_div2;
  s.slice_beta_offset_div2 = slice.slice_beta_offset_div2;
  constexpr std::size_t entries = std::size(s.RefPicList0);
  for (std::size_t i = 0; i < entries; ++i) {
    // List 0 is padded with invalid entries; list 1 is always empty.
    s.RefPicList0[i] = i < list0.size() ? reference_entry(list0[i], surfaces) : invalid_entry();
    s.RefPicList1[i] = invalid_entry();
  }
  if (slice.pred_weight_table) {
    const PredWeightTable& table = *slice.pred_weight_table;
    s.luma_log2_weight_denom = table.luma_log2_weight_denom;
    s.chroma_log2_weight_denom = table.chroma_log2_weight_denom;
    const std::int16_t luma_default = default_weight(table.luma_log2_weight_denom);
    const std::int16_t chroma_default = default_weight(table.chroma_log2_weight_denom);
    // Weights beyond the reference array's length are ignored.
    const std::size_t count = std::min(table.l0.size(), entries);
    for (std::size_t i = 0; i < count; ++i) {
      const PredWeight& w = table.l0[i];
      s.luma_weight_l0[i] = w.luma ? w.luma->weight : luma_default;
      s.luma_offset_l0[i] = w.luma ? w.luma->offset : 0;
      s.chroma_weight_l0[i][0] = w.cb ? w.cb->weight : chroma_default;
      s.chroma_offset_l0[i][0] = w.cb ? w.cb->offset : 0;
      s.chroma_weight_l0[i][1] = w.cr ? w.cr->weight : chroma_default;
      s.chroma_offset_l0[i][1] = w.cr ? w.cr->offset : 0;
      // Each flag is set if any entry in the table carries an explicit weight; entries without one
      // still get the default values above.
      s.luma_weight_l0_flag |= w.luma.has_value();
      s.chroma_weight_l0_flag |= w.cb.has_value() || w.cr.has_value();
    }
  }
  return s;
}

}  // namespace ovrin::va
