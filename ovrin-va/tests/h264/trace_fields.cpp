/*
 * Turns the parsed header records (SPS, PPS, slice header) and one traced unit into the same
 * shape: a map from syntax-element name to the values coded under that name, in coded order. Tests
 * can then compare the two maps directly. The record overloads follow the syntax's own conditions
 * for whether an element is coded, and the slice overload reads the SPS and PPS wherever the slice
 * syntax depends on them. The trace overload drops, renames and folds elements to match, stopping
 * at the VUI flag just as the SPS overload does. traced_header_bits measures where a traced slice
 * header ends.
 */
#include "trace_fields.hpp"

#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace ovrin::va::testing {
namespace {

// Appends rather than assigns, so an element coded several times keeps every value in order.
// operator[] creates the list on its first use.
void add(Fields& f, const std::string& name, std::int64_t value) { f[name].push_back(value); }

// Records only the flags: the matrix flag, then, when lists exist, one flag per list taken from
// bit i of the present mask. For example, present 0b101 with count 3 gives 1, 0, 1. The list
// contents are not recorded, and the trace side drops delta_scale to match.
void add_scaling(Fields& f, const std::string& prefix, const std::optional<ScalingLists>& lists, unsigned count) {
  add(f, prefix + "_scaling_matrix_present_flag", lists.has_value());
  if (!lists) return;
  for (unsigned i = 0; i < count; ++i) {
    add(f, fmt::format("{}_scaling_list_present_flag[{}]", prefix, i), (lists->present >> i) & 1);
  }
}

// Each entry gives its idc, then its value, under the name the idc selects: idc 2 carries
// long_term_pic_num, and the others carry abs_diff_pic_num_minus1.
void add_modifications(Fields& f, char list, const std::vector<RefPicListModification>& entries) {
  add(f, fmt::format("ref_pic_list_modification_flag_l{}", list), !entries.empty());
  if (entries.empty()) return;
  for (const RefPicListModification& m : entries) {
    add(f, "modification_of_pic_nums_idc", m.modification_of_pic_nums_idc);
    add(f, m.modification_of_pic_nums_idc == 2 ? "long_term_pic_num" : "abs_diff_pic_num_minus1", m.value);
  }
  // Records hold no terminator, so the idc 3 that closes a non-empty list in the bitstream is
  // added here.
  add(f, "modification_of_pic_nums_idc", 3);
}

// There is one entry per reference index. With chroma false (a monochrome SPS) only the luma flag
// and values appear.
void add_weights(Fields& f, char list, const std::vector<PredWeight>& weights, bool chroma) {
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const PredWeight& w = weights[i];
    add(f, fmt::format("luma_weight_l{}_flag[{}]", list, i), w.luma.has_value());
    if (w.luma) {
      add(f, fmt::format("luma_weight_l{}[{}]", list, i), w.luma->weight);
      add(f, fmt::format("luma_offset_l{}[{}]", list, i), w.luma->offset);
    }
    if (!chroma) continue;
    add(f, fmt::format("chroma_weight_l{}_flag[{}]", list, i), w.cb.has_value());
    if (!w.cb) continue;
    // Cr is read whenever Cb is present, so the two are expected set together; index 0 is Cb and
    // index 1 is Cr.
    const std::array<WeightPair, 2> pairs{*w.cb, *w.cr};
    for (std::size_t j = 0; j < 2; ++j) {
      add(f, fmt::format("chroma_weight_l{}[{}][{}]", list, i, j), pairs[j].weight);
      add(f, fmt::format("chroma_offset_l{}[{}][{}]", list, i, j), pairs[j].offset);
    }
  }
}

}  // namespace

Fields fields_of(const Sps& s) {
  Fields f;
  add(f, "profile_idc", s.profile_idc);
  // The six constraint flags are the top bits of the byte, with flag i at bit 7 - i; 0x40 sets
  // only constraint_set1_flag. The low two bits are the reserved field.
  for (int i = 0; i < 6; ++i) add(f, fmt::format("constraint_set{}_flag", i), (s.constraint_set_flags >> (7 - i)) & 1);
  add(f, "reserved_zero_2bits", s.constraint_set_flags & 3);
  add(f, "level_idc", s.level_idc);
  add(f, "seq_parameter_set_id", s.seq_parameter_set_id);
  if (profile_has_chroma_info(s.profile_idc)) {
    add(f, "chroma_format_idc", s.chroma_format_idc);
    if (s.chroma_format_idc == 3) add(f, "separate_colour_plane_flag", s.separate_colour_plane_flag);
    add(f, "bit_depth_luma_minus8", s.bit_depth_luma_minus8);
    add(f, "bit_depth_chroma_minus8", s.bit_depth_chroma_minus8);
    add(f, "qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag);
    // With 4:4:4 chroma there are 12 SPS scaling lists, and 8 otherwise.
    add_scaling(f, "seq", s.seq_scaling_lists, s.chroma_format_idc == 3 ? 12 : 8);
  }
  add(f, "log2_max_frame_num_minus4", s.log2_max_frame_num_minus4);
  add(f, "pic_order_cnt_type", s.pic_order_cnt_type);
  if (s.pic_order_cnt_type == 0) {
    add(f, "log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4);
  } else if (s.pic_order_cnt_type == 1) {
    add(f, "delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag);
    add(f, "offset_for_non_ref_pic", s.offset_for_non_ref_pic);
    add(f, "offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field);
    // The cycle length is not stored; it is the size of the offset vector.
    add(f, "num_ref_frames_in_pic_order_cnt_cycle", static_cast<std::int64_t>(s.offset_for_ref_frame.size()));
    for (std::size_t i = 0; i < s.offset_for_ref_frame.size(); ++i) {
      add(f, fmt::format("offset_for_ref_frame[{}]", i), s.offset_for_ref_frame[i]);
    }
  }
  add(f, "max_num_ref_frames", s.max_num_ref_frames);
  add(f, "gaps_in_frame_num_value_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
  add(f, "pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1);
  add(f, "pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1);
  add(f, "frame_mbs_only_flag", s.frame_mbs_only_flag);
  if (!s.frame_mbs_only_flag) add(f, "mb_adaptive_frame_field_flag", s.mb_adaptive_frame_field_flag);
  add(f, "direct_8x8_inference_flag", s.direct_8x8_inference_flag);
  add(f, "frame_cropping_flag", s.frame_cropping.has_value());
  if (s.frame_cropping) {
    add(f, "frame_crop_left_offset", s.frame_cropping->frame_crop_left_offset);
    add(f, "frame_crop_right_offset", s.frame_cropping->frame_crop_right_offset);
    add(f, "frame_crop_top_offset", s.frame_cropping->frame_crop_top_offset);
    add(f, "frame_crop_bottom_offset", s.frame_cropping->frame_crop_bottom_offset);
  }
  // Nothing after the VUI flag is recorded, matching the trace overload, which stops there.
  add(f, "vui_parameters_present_flag", s.vui_parameters_present_flag);
  return f;
}

Fields fields_of(const Pps& p, const Sps& sps) {
  Fields f;
  add(f, "pic_parameter_set_id", p.pic_parameter_set_id);
  add(f, "seq_parameter_set_id", p.seq_parameter_set_id);
  add(f, "entropy_coding_mode_flag", p.entropy_coding_mode_flag);
  add(f, "bottom_field_pic_order_in_frame_present_flag", p.bottom_field_pic_order_in_frame_present_flag);
  // Records carry no slice groups, so this is always 0.
  add(f, "num_slice_groups_minus1", 0);
  add(f, "num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1);
  add(f, "num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1);
  add(f, "weighted_pred_flag", p.weighted_pred_flag);
  add(f, "weighted_bipred_idc", p.weighted_bipred_idc);
  add(f, "pic_init_qp_minus26", p.pic_init_qp_minus26);
  add(f, "pic_init_qs_minus26", p.pic_init_qs_minus26);
  add(f, "chroma_qp_index_offset", p.chroma_qp_index_offset);
  add(f, "deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag);
  add(f, "constrained_intra_pred_flag", p.constrained_intra_pred_flag);
  add(f, "redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag);
  // The streams here carry the tail exactly when it differs from its defaults, or for
  // High-profile features; a record with the defaults shows no tail.
  if (p.transform_8x8_mode_flag || p.pic_scaling_lists || p.second_chroma_qp_index_offset != p.chroma_qp_index_offset) {
    add(f, "transform_8x8_mode_flag", p.transform_8x8_mode_flag);
    // The count is 6 base lists, plus 6 more (4:4:4) or 2 more when the 8x8 transform is on; the
    // bool multiplies as 0 or 1. So chroma 1 with 8x8 gives 8, chroma 3 gives 12, and no 8x8 gives
    // 6.
    add_scaling(f, "pic", p.pic_scaling_lists, 6 + (sps.chroma_format_idc == 3 ? 6 : 2) * p.transform_8x8_mode_flag);
    add(f, "second_chroma_qp_index_offset", p.second_chroma_qp_index_offset);
  }
  return f;
}

Fields fields_of(const SliceHeader& h, const Sps& sps, const Pps& pps) {
  Fields f;
  add(f, "nal_ref_idc", h.nal_ref_idc);
  add(f, "nal_unit_type", h.nal_unit_type);
  add(f, "first_mb_in_slice", h.first_mb_in_slice);
  // A record without a slice type is written as 99, which equals none of the type constants, so no
  // type-dependent branch below fires.
  add(f, "slice_type", h.slice_type.value_or(99));
  add(f, "pic_parameter_set_id", h.pic_parameter_set_id);
  add(f, "frame_num", h.frame_num);
  if (h.nal_unit_type == 5) add(f, "idr_pic_id", h.idr_pic_id);
  // POC type 2 codes no POC element in the slice header.
  if (sps.pic_order_cnt_type == 0) {
    add(f, "pic_order_cnt_lsb", h.pic_order_cnt_lsb);
    if (pps.bottom_field_pic_order_in_frame_present_flag) add(f, "delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom);
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    add(f, "delta_pic_order_cnt[0]", h.delta_pic_order_cnt[0]);
    if (pps.bottom_field_pic_order_in_frame_present_flag) add(f, "delta_pic_order_cnt[1]", h.delta_pic_order_cnt[1]);
  }
  const std::uint8_t type = h.slice_type.value_or(99);
  if (type == slice_type_b) add(f, "direct_spatial_mv_pred_flag", h.direct_spatial_mv_pred_flag);
  if (type == slice_type_p || type == slice_type_b) {
    add(f, "num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag);
    if (h.num_ref_idx_active_override_flag) {
      add(f, "num_ref_idx_l0_active_minus1", h.num_ref_idx_l0_active_minus1);
      if (type == slice_type_b) add(f, "num_ref_idx_l1_active_minus1", h.num_ref_idx_l1_active_minus1);
    }
    add_modifications(f, '0', h.ref_pic_list_modification_l0);
    if (type == slice_type_b) add_modifications(f, '1', h.ref_pic_list_modification_l1);
  }
  // The table is recorded whenever the record holds one; it is not re-derived from the PPS
  // weighting flags.
  if (h.pred_weight_table) {
    const bool chroma = sps.chroma_format_idc != 0;
    add(f, "luma_log2_weight_denom", h.pred_weight_table->luma_log2_weight_denom);
    if (chroma) add(f, "chroma_log2_weight_denom", h.pred_weight_table->chroma_log2_weight_denom);
    add_weights(f, '0', h.pred_weight_table->l0, chroma);
    if (type == slice_type_b) add_weights(f, '1', h.pred_weight_table->l1, chroma);
  }
  // Marking elements appear only for reference pictures. An IDR (type 5) uses the two flags, and
  // other slices use the adaptive list.
  if (h.nal_ref_idc != 0) {
    if (h.nal_unit_type == 5) {
      add(f, "no_output_of_prior_pics_flag", h.no_output_of_prior_pics_flag);
      add(f, "long_term_reference_flag", h.long_term_reference_flag);
    } else {
      add(f, "adaptive_ref_pic_marking_mode_flag", h.mmco.has_value());
      if (h.mmco) {
        for (const Mmco& op : *h.mmco) {
          const auto kind = op.memory_management_control_operation;
          add(f, "memory_management_control_operation", kind);
          if (kind == 1 || kind == 3) add(f, "difference_of_pic_nums_minus1", op.difference_of_pic_nums_minus1);
          if (kind == 2) add(f, "long_term_pic_num", op.long_term_pic_num);
          if (kind == 3 || kind == 6) add(f, "long_term_frame_idx", op.long_term_frame_idx);
          if (kind == 4) add(f, "max_long_term_frame_idx_plus1", op.max_long_term_frame_idx_plus1);
        }
        // This is the operation 0 that ends a coded MMCO list; records hold no terminator, so it
        // is added here.
        add(f, "memory_management_control_operation", 0);
      }
    }
  }
  // cabac_init_idc is coded only for non-I slices under CABAC.
  if (type != slice_type_i && pps.entropy_coding_mode_flag) add(f, "cabac_init_idc", h.cabac_init_idc);
  add(f, "slice_qp_delta", h.slice_qp_delta);
  if (pps.deblocking_filter_control_present_flag) {
    add(f, "disable_deblocking_filter_idc", h.disable_deblocking_filter_idc);
    // disable_deblocking_filter_idc 1 turns the filter off, and the two offsets are then not
    // coded.
    if (h.disable_deblocking_filter_idc != 1) {
      add(f, "slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset_div2);
      add(f, "slice_beta_offset_div2", h.slice_beta_offset_div2);
    }
  }
  return f;
}

Fields fields_of(const TraceUnit& unit) {
  static const std::map<std::string, std::string, std::less<>> renamed{
      {"gaps_in_frame_num_allowed_flag", "gaps_in_frame_num_value_allowed_flag"},
  };
  // Elements no record keeps.
  static const std::set<std::string, std::less<>> dropped{
      "forbidden_zero_bit", "delta_scale", "rbsp_stop_one_bit", "rbsp_alignment_zero_bit",
      "cabac_alignment_one_bit", "redundant_pic_cnt", "colour_plane_id"};
  // Only slice records carry nal_ref_idc and nal_unit_type, so the trace's copies are kept for
  // slice headers alone.
  const bool is_slice = unit.title == "Slice Header";
  Fields f;
  for (const TraceElement& e : unit.elements) {
    if (dropped.contains(e.name)) continue;
    if (!is_slice && (e.name == "nal_ref_idc" || e.name == "nal_unit_type")) continue;
    const auto it = renamed.find(e.name);
    const std::string& name = it == renamed.end() ? e.name : it->second;
    // Slice types 5 to 9 code the same types as 0 to 4, so the value is folded: 7 becomes 2,
    // matching slice_type_i style constants.
    add(f, name, name == "slice_type" ? e.value % 5 : e.value);
    // The flag itself is kept, and everything after it is skipped.
    if (name == "vui_parameters_present_flag") break;  // the VUI itself is not read
  }
  return f;
}

// Each element ends at pos + bits, and the last one before CABAC alignment marks the end.
// Positions count the 8-bit NAL header, so it is subtracted: an element at pos 40 of 3 bits gives
// 43 - 8 = 35.
std::size_t traced_header_bits(const TraceUnit& unit) {
  std::size_t end = 0;
  for (const TraceElement& e : unit.elements) {
    if (e.name == "cabac_alignment_one_bit") break;
    end = e.pos + e.bits;
  }
  return end - 8;
}

}  // namespace ovrin::va::testing
