#pragma once
// The H.264 header records: filled by the parser from a stream, by the encoder from its
// settings, and serialised by the writer. Field names are the syntax element names.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ovrin::va {

// One set of scaling lists as transmitted (zig-zag order). An absent list, or one that
// signalled the default matrix, stays all zero.
struct ScalingLists {
  std::array<std::array<std::uint8_t, 16>, 6> list_4x4{};
  std::array<std::array<std::uint8_t, 64>, 6> list_8x8{};
  std::uint16_t present = 0;      // bit i: scaling_list_present_flag[i]
  std::uint16_t use_default = 0;  // bit i: useDefaultScalingMatrixFlag of list i

  friend bool operator==(const ScalingLists&, const ScalingLists&) = default;
};

struct FrameCropping {
  std::uint32_t frame_crop_left_offset = 0;
  std::uint32_t frame_crop_right_offset = 0;
  std::uint32_t frame_crop_top_offset = 0;
  std::uint32_t frame_crop_bottom_offset = 0;

  friend bool operator==(const FrameCropping&, const FrameCropping&) = default;
};

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
[[nodiscard]] constexpr bool profile_has_chroma_info(std::uint8_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

struct Sps {
  std::uint8_t profile_idc = 0;
  std::uint8_t constraint_set_flags = 0;  // constraint_set0_flag in bit 7
  std::uint8_t level_idc = 0;
  std::uint8_t seq_parameter_set_id = 0;
  std::uint8_t chroma_format_idc = 1;
  bool separate_colour_plane_flag = false;
  std::uint8_t bit_depth_luma_minus8 = 0;
  std::uint8_t bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  std::optional<ScalingLists> seq_scaling_lists;
  std::uint8_t log2_max_frame_num_minus4 = 0;
  std::uint8_t pic_order_cnt_type = 0;
  std::uint8_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  bool delta_pic_order_always_zero_flag = false;
  std::int32_t offset_for_non_ref_pic = 0;
  std::int32_t offset_for_top_to_bottom_field = 0;
  std::vector<std::int32_t> offset_for_ref_frame;
  std::uint8_t max_num_ref_frames = 0;
  bool gaps_in_frame_num_value_allowed_flag = false;
  std::uint32_t pic_width_in_mbs_minus1 = 0;
  std::uint32_t pic_height_in_map_units_minus1 = 0;
  bool frame_mbs_only_flag = true;
  bool mb_adaptive_frame_field_flag = false;
  bool direct_8x8_inference_flag = false;
  std::optional<FrameCropping> frame_cropping;
  bool vui_parameters_present_flag = false;  // the VUI itself is not read

  friend bool operator==(const Sps&, const Sps&) = default;
};

struct Pps {
  std::uint8_t pic_parameter_set_id = 0;
  std::uint8_t seq_parameter_set_id = 0;
  bool entropy_coding_mode_flag = false;
  bool bottom_field_pic_order_in_frame_present_flag = false;
  std::uint8_t num_ref_idx_l0_default_active_minus1 = 0;  // at most 31
  std::uint8_t num_ref_idx_l1_default_active_minus1 = 0;  // at most 31
  bool weighted_pred_flag = false;
  std::uint8_t weighted_bipred_idc = 0;
  std::int8_t pic_init_qp_minus26 = 0;
  std::int8_t pic_init_qs_minus26 = 0;
  std::int8_t chroma_qp_index_offset = 0;
  bool deblocking_filter_control_present_flag = false;
  bool constrained_intra_pred_flag = false;
  bool redundant_pic_cnt_present_flag = false;
  bool transform_8x8_mode_flag = false;
  std::optional<ScalingLists> pic_scaling_lists;
  std::int8_t second_chroma_qp_index_offset = 0;

  friend bool operator==(const Pps&, const Pps&) = default;
};

struct RefPicListModification {
  std::uint32_t modification_of_pic_nums_idc = 0;
  std::uint32_t value = 0;  // abs_diff_pic_num_minus1 or long_term_pic_num, as the idc says

  friend bool operator==(const RefPicListModification&, const RefPicListModification&) = default;
};

// One memory management control operation; elements it does not carry are 0.
struct Mmco {
  std::uint32_t memory_management_control_operation = 0;
  std::uint32_t difference_of_pic_nums_minus1 = 0;
  std::uint32_t long_term_pic_num = 0;
  std::uint32_t long_term_frame_idx = 0;
  std::uint32_t max_long_term_frame_idx_plus1 = 0;

  friend bool operator==(const Mmco&, const Mmco&) = default;
};

struct WeightPair {
  std::int16_t weight = 0;
  std::int16_t offset = 0;

  friend bool operator==(const WeightPair&, const WeightPair&) = default;
};

struct PredWeight {
  std::optional<WeightPair> luma;  // present when luma_weight_flag was 1
  std::optional<WeightPair> cb;    // present with cr when chroma_weight_flag was 1
  std::optional<WeightPair> cr;

  friend bool operator==(const PredWeight&, const PredWeight&) = default;
};

struct PredWeightTable {
  std::uint8_t luma_log2_weight_denom = 0;
  std::uint8_t chroma_log2_weight_denom = 0;
  std::vector<PredWeight> l0;
  std::vector<PredWeight> l1;

  friend bool operator==(const PredWeightTable&, const PredWeightTable&) = default;
};

inline constexpr std::uint8_t slice_type_p = 0;
inline constexpr std::uint8_t slice_type_b = 1;
inline constexpr std::uint8_t slice_type_i = 2;

struct SliceHeader {
  std::uint8_t nal_unit_type = 0;
  std::uint8_t nal_ref_idc = 0;
  std::uint32_t first_mb_in_slice = 0;
  std::optional<std::uint8_t> slice_type;  // coded value mod 5: 0 P, 1 B, 2 I
  std::uint8_t pic_parameter_set_id = 0;
  std::uint32_t frame_num = 0;
  std::uint32_t idr_pic_id = 0;
  std::uint32_t pic_order_cnt_lsb = 0;
  std::int32_t delta_pic_order_cnt_bottom = 0;
  std::array<std::int32_t, 2> delta_pic_order_cnt{};
  bool direct_spatial_mv_pred_flag = false;
  bool num_ref_idx_active_override_flag = false;
  std::uint8_t num_ref_idx_l0_active_minus1 = 0;
  std::uint8_t num_ref_idx_l1_active_minus1 = 0;
  std::vector<RefPicListModification> ref_pic_list_modification_l0;
  std::vector<RefPicListModification> ref_pic_list_modification_l1;
  std::optional<PredWeightTable> pred_weight_table;
  bool no_output_of_prior_pics_flag = false;
  bool long_term_reference_flag = false;
  std::optional<std::vector<Mmco>> mmco;  // absent: the sliding window applies
  std::uint8_t cabac_init_idc = 0;
  std::int8_t slice_qp_delta = 0;
  std::uint8_t disable_deblocking_filter_idc = 0;
  std::int8_t slice_alpha_c0_offset_div2 = 0;
  std::int8_t slice_beta_offset_div2 = 0;
  std::uint32_t header_bits = 0;  // RBSP bits of the header, NAL header byte excluded

  friend bool operator==(const SliceHeader&, const SliceHeader&) = default;
};

}  // namespace ovrin::va
