/*
 * Parses H.264 SPS, PPS and slice headers into records. It refuses interlace, slice groups, SP/SI
 * slices and anything other than 8-bit 4:2:0. Each parser unescapes the RBSP and reads it through
 * a HeaderReader in syntax-table order. finish then turns the first read failure or refusal into
 * the result. read_ue_max and read_se_range add range checks and log the field that failed. A PPS
 * needs its SPS for the optional scaling lists, and a slice header needs both, so the parameter
 * sets must be parsed first.
 */
#include "ovrin-va/h264/parser.hpp"

#include <ovrin-log/log.hpp>

#include <array>

#include "header_reader.hpp"
#include "unescape.hpp"

namespace ovrin::va {
namespace {

const log::Target log_parser{"ovrin_va::h264::parser"};

// Every range failure shares this one message; the field name only goes to the debug log.
constexpr std::string_view out_of_range = "header field out of range";

// The RBSP of a NAL unit: everything after its header byte, unescaped.
std::vector<std::uint8_t> rbsp_of(std::span<const std::uint8_t> nal) {
  // Drops the one-byte NAL header; each caller checks first that nal is nonempty.
  return unescape_rbsp(nal.subspan(1));
}

void read_scaling_lists(HeaderReader& r, unsigned count, ScalingLists& out) {
  // count is 8 or 12 for an SPS and 6, 8 or 12 for a PPS; bit i of present marks list i as sent.
  for (unsigned i = 0; i < count && !r.failed(); ++i) {
    if (!r.flag()) continue;
    out.present = static_cast<std::uint16_t>(out.present | (1u << i));
    const std::span<std::uint8_t> list =
        i < 6 ? std::span<std::uint8_t>(out.list_4x4[i]) : std::span<std::uint8_t>(out.list_8x8[i - 6]);
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (next != 0) {
        // The double modulo keeps a negative sum in 0..255; last 8 with delta -10 gives (-2 % 256
        // + 256) % 256 = 254.
        next = ((last + r.se()) % 256 + 256) % 256;
        // A first value of zero selects the default matrix: the bit goes into use_default and the
        // list is left unfilled.
        if (j == 0 && next == 0) {
          out.use_default = static_cast<std::uint16_t>(out.use_default | (1u << i));
          break;
        }
      }
      // Once next has reached 0 later in the list, every remaining entry repeats the last value.
      const std::int64_t entry = next != 0 ? next : last;
      list[j] = static_cast<std::uint8_t>(entry);
      last = entry;
    }
  }
}

template <class T>
Result<T> finish(HeaderReader& r, T record) {
  // Returns the first recorded failure, so a truncated or refused header never yields a partly
  // filled record.
  if (r.failed()) return tl::unexpected(r.take_error());
  return record;
}

void read_modifications(HeaderReader& r, std::vector<RefPicListModification>& list) {
  // The leading flag says whether any modifications follow. idc 3 ends the list, and an idc above
  // 5 or a 65th entry is refused.
  if (!r.flag()) return;
  while (!r.failed()) {
    const std::uint32_t idc = r.ue();
    if (r.failed() || idc == 3) return;
    if (idc > 5 || list.size() == 64) return r.refuse("bad modification_of_pic_nums_idc");
    list.push_back(RefPicListModification{idc, r.ue()});
  }
}

void read_weights(HeaderReader& r, bool chroma, std::uint32_t count, char list,
                  std::vector<PredWeight>& out) {
  const std::string_view names[2][4] = {
      {"luma_weight_l0", "luma_offset_l0", "chroma_weight_l0", "chroma_offset_l0"},
      {"luma_weight_l1", "luma_offset_l1", "chroma_weight_l1", "chroma_offset_l1"}};
  // Any list other than '1' uses the L0 names, which only label range errors in the log.
  const auto& name = names[list == '1' ? 1 : 0];
  const auto pair = [&](std::string_view weight, std::string_view offset) {
    const auto w = static_cast<std::int16_t>(r.se_range(-128, 127, weight));
    const auto o = static_cast<std::int16_t>(r.se_range(-128, 127, offset));
    return WeightPair{w, o};
  };
  out.reserve(count);
  for (std::uint32_t i = 0; i < count && !r.failed(); ++i) {
    PredWeight entry;
    // An entry is pushed for every reference even when both flags are clear, so entries line up
    // with reference indices; Cb and Cr read separate pairs under one flag.
    if (r.flag()) entry.luma = pair(name[0], name[1]);
    if (chroma && r.flag()) {
      entry.cb = pair(name[2], name[3]);
      entry.cr = pair(name[2], name[3]);
    }
    out.push_back(entry);
  }
}

void read_mmco(HeaderReader& r, std::vector<Mmco>& list) {
  while (!r.failed()) {
    Mmco op;
    op.memory_management_control_operation = r.ue();
    // Operation 0 ends the list, and an operation above 6 or a 33rd operation is refused; case 5
    // reads no operands.
    if (r.failed() || op.memory_management_control_operation == 0) return;
    if (op.memory_management_control_operation > 6 || list.size() == 32) {
      return r.refuse("bad memory_management_control_operation list");
    }
    switch (op.memory_management_control_operation) {
      case 1:
        op.difference_of_pic_nums_minus1 = r.ue();
        break;
      case 2:
        op.long_term_pic_num = r.ue();
        break;
      case 3:
        op.difference_of_pic_nums_minus1 = r.ue();
        op.long_term_frame_idx = r.ue();
        break;
      case 4:
        op.max_long_term_frame_idx_plus1 = r.ue();
        break;
      case 6:
        op.long_term_frame_idx = r.ue();
        break;
      default:  // 5 carries nothing
        break;
    }
    list.push_back(op);
  }
}

}  // namespace

Result<std::uint32_t> read_ue_max(BitReader& reader, std::uint32_t max, std::string_view field) {
  auto value = reader.read_ue();
  // A failed read passes through as it is, and only a value that was read and exceeds max becomes
  // a range error.
  if (value && *value > max) {
    log_parser.debug("out-of-range header field", log::kv("field", field), log::kv("value", *value),
                     log::kv("max", max));
    return bitstream_error(out_of_range);
  }
  return value;
}

Result<std::int32_t> read_se_range(BitReader& reader, std::int32_t min, std::int32_t max,
                                   std::string_view field) {
  auto value = reader.read_se();
  if (value && (*value < min || *value > max)) {
    log_parser.debug("out-of-range header field", log::kv("field", field), log::kv("value", *value),
                     log::kv("min", min), log::kv("max", max));
    return bitstream_error(out_of_range);
  }
  return value;
}

Result<Sps> parse_sps(std::span<const std::uint8_t> nal) {
  if (nal.empty()) return bitstream_error("empty SPS");
  const std::vector<std::uint8_t> rbsp = rbsp_of(nal);
  // The three fixed bytes must be present before anything else is read.
  if (rbsp.size() < 3) return bitstream_error("unexpected end of header");
  HeaderReader r(rbsp);
  Sps sps;
  sps.profile_idc = static_cast<std::uint8_t>(r.bits(8));
  sps.constraint_set_flags = static_cast<std::uint8_t>(r.bits(8));
  sps.level_idc = static_cast<std::uint8_t>(r.bits(8));
  sps.seq_parameter_set_id = static_cast<std::uint8_t>(r.ue_max(31, "seq_parameter_set_id"));
  // Other profiles skip these fields and keep the Sps defaults, which the 8-bit 4:2:0 check at the
  // end still judges.
  if (profile_has_chroma_info(sps.profile_idc)) {
    sps.chroma_format_idc = static_cast<std::uint8_t>(r.ue_max(3, "chroma_format_idc"));
    if (sps.chroma_format_idc == 3) sps.separate_colour_plane_flag = r.flag();
    sps.bit_depth_luma_minus8 = static_cast<std::uint8_t>(r.ue_max(6, "bit_depth_luma_minus8"));
    sps.bit_depth_chroma_minus8 = static_cast<std::uint8_t>(r.ue_max(6, "bit_depth_chroma_minus8"));
    sps.qpprime_y_zero_transform_bypass_flag = r.flag();
    if (r.flag()) {
      sps.seq_scaling_lists.emplace();
      // Twelve lists for 4:4:4, which has six 8x8 lists; otherwise eight.
      read_scaling_lists(r, sps.chroma_format_idc == 3 ? 12 : 8, *sps.seq_scaling_lists);
    }
  }
  sps.log2_max_frame_num_minus4 = static_cast<std::uint8_t>(r.ue_max(12, "log2_max_frame_num_minus4"));
  const std::uint32_t poc_type = r.ue();
  // Type 2 carries no fields. A type above 2 is refused, and every later read then returns 0.
  if (poc_type == 0) {
    sps.log2_max_pic_order_cnt_lsb_minus4 =
        static_cast<std::uint8_t>(r.ue_max(12, "log2_max_pic_order_cnt_lsb_minus4"));
  } else if (poc_type == 1) {
    sps.delta_pic_order_always_zero_flag = r.flag();
    sps.offset_for_non_ref_pic = r.se();
    sps.offset_for_top_to_bottom_field = r.se();
    const std::uint32_t cycle = r.ue_max(255, "num_ref_frames_in_pic_order_cnt_cycle");
    sps.offset_for_ref_frame.reserve(cycle);
    for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i) sps.offset_for_ref_frame.push_back(r.se());
  } else if (poc_type > 2) {
    r.refuse("bad pic_order_cnt_type");
  }
  sps.pic_order_cnt_type = static_cast<std::uint8_t>(poc_type);
  sps.max_num_ref_frames = static_cast<std::uint8_t>(r.ue_max(16, "max_num_ref_frames"));
  sps.gaps_in_frame_num_value_allowed_flag = r.flag();
  // Up to 1024 macroblocks per side, which is 16384 pixels.
  sps.pic_width_in_mbs_minus1 = r.ue_max(1023, "pic_width_in_mbs_minus1");
  sps.pic_height_in_map_units_minus1 = r.ue_max(1023, "pic_height_in_map_units_minus1");
  sps.frame_mbs_only_flag = r.flag();
  if (!sps.frame_mbs_only_flag) sps.mb_adaptive_frame_field_flag = r.flag();
  sps.direct_8x8_inference_flag = r.flag();
  if (r.flag()) {
    FrameCropping& crop = sps.frame_cropping.emplace();
    crop.frame_crop_left_offset = r.ue_max(8192, "frame_crop_left_offset");
    crop.frame_crop_right_offset = r.ue_max(8192, "frame_crop_right_offset");
    crop.frame_crop_top_offset = r.ue_max(8192, "frame_crop_top_offset");
    crop.frame_crop_bottom_offset = r.ue_max(8192, "frame_crop_bottom_offset");
  }
  sps.vui_parameters_present_flag = r.flag();

  // Judged only once the whole SPS has been read, so truncation is reported as such.
  if (!sps.frame_mbs_only_flag) r.refuse("interlaced streams are not supported");
  if (sps.chroma_format_idc != 1 || sps.bit_depth_luma_minus8 != 0 || sps.bit_depth_chroma_minus8 != 0) {
    r.refuse("only 8-bit 4:2:0 is supported");
  }
  return finish(r, std::move(sps));
}

Result<Pps> parse_pps(std::span<const std::uint8_t> nal, const Sps* sps) {
  if (nal.empty()) return bitstream_error("empty PPS");
  const std::vector<std::uint8_t> rbsp = rbsp_of(nal);
  HeaderReader r(rbsp);
  Pps pps;
  pps.pic_parameter_set_id = static_cast<std::uint8_t>(r.ue_max(255, "pic_parameter_set_id"));
  pps.seq_parameter_set_id = static_cast<std::uint8_t>(r.ue_max(31, "seq_parameter_set_id"));
  // After this refusal r has failed, so the optional tail below, which dereferences sps, is
  // reached only with a non-null sps.
  if (!r.failed() && sps == nullptr) r.refuse("PPS refers to an unknown SPS");
  pps.entropy_coding_mode_flag = r.flag();
  pps.bottom_field_pic_order_in_frame_present_flag = r.flag();
  // num_slice_groups_minus1 must be 0, because the slice group syntax that would follow is never
  // read.
  if (r.ue() != 0) r.refuse("slice groups are not supported");
  pps.num_ref_idx_l0_default_active_minus1 =
      static_cast<std::uint8_t>(r.ue_max(31, "num_ref_idx_l0_default_active_minus1"));
  pps.num_ref_idx_l1_default_active_minus1 =
      static_cast<std::uint8_t>(r.ue_max(31, "num_ref_idx_l1_default_active_minus1"));
  pps.weighted_pred_flag = r.flag();
  pps.weighted_bipred_idc = static_cast<std::uint8_t>(r.bits(2));
  pps.pic_init_qp_minus26 = static_cast<std::int8_t>(r.se_range(-26, 25, "pic_init_qp_minus26"));
  pps.pic_init_qs_minus26 = static_cast<std::int8_t>(r.se_range(-26, 25, "pic_init_qs_minus26"));
  pps.chroma_qp_index_offset = static_cast<std::int8_t>(r.se_range(-12, 12, "chroma_qp_index_offset"));
  pps.deblocking_filter_control_present_flag = r.flag();
  pps.constrained_intra_pred_flag = r.flag();
  pps.redundant_pic_cnt_present_flag = r.flag();
  // Without the optional tail the second offset equals the first.
  pps.second_chroma_qp_index_offset = pps.chroma_qp_index_offset;
  if (!r.failed() && r.more_rbsp_data()) {
    pps.transform_8x8_mode_flag = r.flag();
    if (r.flag()) {
      pps.pic_scaling_lists.emplace();
      // Six 4x4 lists, plus two 8x8 lists (six for 4:4:4) only when transform_8x8_mode_flag is
      // set.
      const unsigned per_8x8 = sps->chroma_format_idc == 3 ? 6 : 2;
      read_scaling_lists(r, 6 + per_8x8 * (pps.transform_8x8_mode_flag ? 1 : 0), *pps.pic_scaling_lists);
    }
    pps.second_chroma_qp_index_offset =
        static_cast<std::int8_t>(r.se_range(-12, 12, "second_chroma_qp_index_offset"));
  }
  return finish(r, std::move(pps));
}

namespace {

Result<SliceHeader> read_slice_header(std::uint8_t nal_header, std::span<const std::uint8_t> rbsp, const Sps& sps,
                                      const Pps& pps) {
  HeaderReader r(rbsp);
  SliceHeader h;
  h.nal_unit_type = nal_header & 0x1F;
  h.nal_ref_idc = (nal_header >> 5) & 3;
  h.first_mb_in_slice = r.ue();
  const auto type = static_cast<std::uint8_t>(r.ue() % 5);
  if (type == 3 || type == 4) r.refuse("SP/SI slices are not supported");
  h.slice_type = type;
  const bool is_p = type == slice_type_p;
  const bool is_b = type == slice_type_b;
  h.pic_parameter_set_id = static_cast<std::uint8_t>(r.ue_max(255, "pic_parameter_set_id"));
  // colour_plane_id is read and dropped to keep the bit position right.
  if (sps.separate_colour_plane_flag) static_cast<void>(r.bits(2));
  // The width comes from the SPS and is 12 + 4 = 16 bits at most.
  h.frame_num = r.bits(sps.log2_max_frame_num_minus4 + 4u);
  if (!sps.frame_mbs_only_flag && r.flag()) r.refuse("field pictures are not supported");
  if (h.nal_unit_type == 5) h.idr_pic_id = r.ue();
  if (sps.pic_order_cnt_type == 0) {
    h.pic_order_cnt_lsb = r.bits(sps.log2_max_pic_order_cnt_lsb_minus4 + 4u);
    if (pps.bottom_field_pic_order_in_frame_present_flag) h.delta_pic_order_cnt_bottom = r.se();
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    h.delta_pic_order_cnt[0] = r.se();
    if (pps.bottom_field_pic_order_in_frame_present_flag) h.delta_pic_order_cnt[1] = r.se();
  }
  // redundant_pic_cnt is read only to keep in step with the stream.
  if (pps.redundant_pic_cnt_present_flag) static_cast<void>(r.ue());
  if (is_b) h.direct_spatial_mv_pred_flag = r.flag();
  // The PPS defaults apply unless a P or B slice overrides them.
  h.num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
  h.num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
  if (is_p || is_b) {
    h.num_ref_idx_active_override_flag = r.flag();
    if (h.num_ref_idx_active_override_flag) {
      h.num_ref_idx_l0_active_minus1 =
          static_cast<std::uint8_t>(r.ue_max(31, "num_ref_idx_l0_active_minus1"));
      if (is_b) {
        h.num_ref_idx_l1_active_minus1 =
            static_cast<std::uint8_t>(r.ue_max(31, "num_ref_idx_l1_active_minus1"));
      }
    }
    read_modifications(r, h.ref_pic_list_modification_l0);
    if (is_b) read_modifications(r, h.ref_pic_list_modification_l1);
  }
  if ((pps.weighted_pred_flag && is_p) || (pps.weighted_bipred_idc == 1 && is_b)) {
    PredWeightTable& table = h.pred_weight_table.emplace();
    const bool chroma = sps.chroma_format_idc != 0;
    table.luma_log2_weight_denom = static_cast<std::uint8_t>(r.ue_max(7, "luma_log2_weight_denom"));
    if (chroma) {
      table.chroma_log2_weight_denom = static_cast<std::uint8_t>(r.ue_max(7, "chroma_log2_weight_denom"));
    }
    // Counts are formed wider than the u8 fields: 31 + 1 must not wrap.
    read_weights(r, chroma, std::uint32_t{h.num_ref_idx_l0_active_minus1} + 1, '0', table.l0);
    if (is_b) read_weights(r, chroma, std::uint32_t{h.num_ref_idx_l1_active_minus1} + 1, '1', table.l1);
  }
  // Reference marking: an IDR carries two flags, and other reference slices may carry an MMCO
  // list.
  if (h.nal_ref_idc != 0) {
    if (h.nal_unit_type == 5) {
      h.no_output_of_prior_pics_flag = r.flag();
      h.long_term_reference_flag = r.flag();
    } else if (r.flag()) {
      read_mmco(r, h.mmco.emplace());
    }
  }
  // cabac_init_idc is present only with CABAC in slices other than I.
  if (type != slice_type_i && pps.entropy_coding_mode_flag) {
    h.cabac_init_idc = static_cast<std::uint8_t>(r.ue_max(2, "cabac_init_idc"));
  }
  // The slice QP, 26 + pic_init_qp_minus26 + slice_qp_delta, must lie in 0..51.
  h.slice_qp_delta = static_cast<std::int8_t>(
      r.se_range(-26 - pps.pic_init_qp_minus26, 25 - pps.pic_init_qp_minus26, "slice_qp_delta"));
  if (pps.deblocking_filter_control_present_flag) {
    h.disable_deblocking_filter_idc = static_cast<std::uint8_t>(r.ue_max(2, "disable_deblocking_filter_idc"));
    // The filter offsets are sent unless deblocking is turned off outright with idc 1.
    if (h.disable_deblocking_filter_idc != 1) {
      h.slice_alpha_c0_offset_div2 = static_cast<std::int8_t>(r.se_range(-6, 6, "slice_alpha_c0_offset_div2"));
      h.slice_beta_offset_div2 = static_cast<std::int8_t>(r.se_range(-6, 6, "slice_beta_offset_div2"));
    }
  }
  // Marks where slice data begins, counted in bits of the unescaped RBSP.
  h.header_bits = static_cast<std::uint32_t>(r.pos());
  return finish(r, std::move(h));
}

}  // namespace

Result<SliceHeader> parse_slice_header(std::span<const std::uint8_t> nal, const Sps& sps, const Pps& pps) {
  if (nal.empty()) return bitstream_error("empty slice");
  // A slice is mostly slice data: unescape only what an ordinary header fits in, on the
  // stack, and the whole unit only for a header that runs past it. Unescaping is a
  // streaming operation, so the short read sees exactly the bits the long one would.
  const std::span<const std::uint8_t> payload = nal.subspan(1);
  std::array<std::uint8_t, 64> head;
  // A payload of 64 bytes or fewer goes straight to the full unescape below.
  if (payload.size() > head.size()) {
    const std::size_t n = unescape_rbsp_into(payload.first(head.size()), head);
    auto header = read_slice_header(nal[0], std::span(head).first(n), sps, pps);
    const auto* error = header ? nullptr : header.error().as<VaError::Bitstream>();
    // A success, or any failure other than running out of bytes, is final. Only truncation falls
    // back to the whole unit, and it is detected by comparing with BitReader's exact message text.
    if (error == nullptr || error->detail != "unexpected end of header") return header;
  }
  const std::vector<std::uint8_t> rbsp = unescape_rbsp(payload);
  return read_slice_header(nal[0], rbsp, sps, pps);
}

}  // namespace ovrin::va
