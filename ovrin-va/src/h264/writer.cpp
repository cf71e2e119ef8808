/*
 * Serializes H.264 parameter sets and slice headers bit by bit, then wraps payloads as NAL units.
 * A BitWriter collects bytes most-significant bit first, and its bit field gives the next free
 * position in the last byte. The ue, se and fixed-width writers all go through write_bit.
 * write_sps and write_pps return RBSP bytes closed by trailing bits, while write_slice_header
 * returns the still-open writer. escape_into inserts emulation-prevention bytes, and nal_unit and
 * parameter_set_nal put a header byte (and, for the latter, a four-byte start code) in front of
 * the escaped payload.
 */
#include "ovrin-va/h264/writer.hpp"

#include <bit>

#include <ovrin-proto/precondition.hpp>

namespace ovrin::va {
namespace {

using proto::require;

// Exp-Golomb code of a code number up to 2^32 (64-bit so nothing wraps).
void write_code_number(BitWriter& w, std::uint64_t code_number) {
  // Writes n zeros and then code in n+1 bits, where n is the index of code's top set bit:
  // code_number 3 gives code 4, n 2, and the bits 00100. code is at least 1, so countl_zero never
  // sees zero.
  const std::uint64_t code = code_number + 1;
  const auto n = static_cast<unsigned>(63 - std::countl_zero(code));
  write_bits(w, 0, n);
  write_bits(w, code, n + 1);
}

}  // namespace

// Each byte fills from 0x80 downward. A new zero byte is pushed whenever the position is 0, so an
// empty writer gets its first byte on its first bit. After 8 bits the position wraps to 0 without
// pushing, which defers the next byte until another bit arrives.
void write_bit(BitWriter& w, bool bit) {
  if (w.bit == 0) w.bytes.push_back(0);
  if (bit) w.bytes.back() = static_cast<std::uint8_t>(w.bytes.back() | (0x80u >> w.bit));
  w.bit = static_cast<std::uint8_t>((w.bit + 1) % 8);
}

// Emits the low n bits of value, highest first. Bits above n are ignored, and n of 0 writes
// nothing.
void write_bits(BitWriter& w, std::uint64_t value, unsigned n) {
  for (unsigned i = n; i-- > 0;) write_bit(w, ((value >> i) & 1) != 0);
}

void write_ue(BitWriter& w, std::uint32_t value) { write_code_number(w, value); }

// Positive values map to odd code numbers and the rest to even ones: 1 gives 1, -1 gives 2, 2
// gives 3 and 0 gives 0. Widening to 64 bits keeps 2 * v and -2 * v from overflowing at the int32
// extremes.
void write_se(BitWriter& w, std::int32_t value) {
  const std::int64_t v = value;
  write_code_number(w, v > 0 ? static_cast<std::uint64_t>(2 * v - 1) : static_cast<std::uint64_t>(-2 * v));
}

// Writes the stop bit, then resets the position so the rest of the current byte stays zero and any
// later bit opens a fresh byte. After 13 bits, the stop bit lands as the fourteenth and two zero
// bits pad the second byte.
void write_trailing_bits(BitWriter& w) {
  write_bit(w, true);
  w.bit = 0;
}

// Produces the SPS RBSP with no NAL header and no emulation prevention. The require calls reject
// inputs that carry scaling lists or VUI, since this writer signals both as absent. The chroma
// block depends on profile_has_chroma_info, and pic_order_cnt_type picks the picture-order fields.
std::vector<std::uint8_t> write_sps(const Sps& sps) {
  require(!sps.seq_scaling_lists, "the writer does not emit scaling lists");
  require(!sps.vui_parameters_present_flag, "the writer does not emit VUI");
  BitWriter w;
  write_bits(w, sps.profile_idc, 8);
  write_bits(w, sps.constraint_set_flags, 8);
  write_bits(w, sps.level_idc, 8);
  write_ue(w, sps.seq_parameter_set_id);
  if (profile_has_chroma_info(sps.profile_idc)) {
    write_ue(w, sps.chroma_format_idc);
    if (sps.chroma_format_idc == 3) write_bit(w, sps.separate_colour_plane_flag);
    write_ue(w, sps.bit_depth_luma_minus8);
    write_ue(w, sps.bit_depth_chroma_minus8);
    write_bit(w, sps.qpprime_y_zero_transform_bypass_flag);
    write_bit(w, false);  // seq_scaling_matrix_present_flag
  }
  write_ue(w, sps.log2_max_frame_num_minus4);
  write_ue(w, sps.pic_order_cnt_type);
  if (sps.pic_order_cnt_type == 0) {
    write_ue(w, sps.log2_max_pic_order_cnt_lsb_minus4);
  } else if (sps.pic_order_cnt_type == 1) {
    write_bit(w, sps.delta_pic_order_always_zero_flag);
    write_se(w, sps.offset_for_non_ref_pic);
    write_se(w, sps.offset_for_top_to_bottom_field);
    // The cycle length comes from the vector itself, so the count written always matches the
    // offsets that follow.
    write_ue(w, static_cast<std::uint32_t>(sps.offset_for_ref_frame.size()));
    for (const std::int32_t offset : sps.offset_for_ref_frame) write_se(w, offset);
  }
  write_ue(w, sps.max_num_ref_frames);
  write_bit(w, sps.gaps_in_frame_num_value_allowed_flag);
  write_ue(w, sps.pic_width_in_mbs_minus1);
  write_ue(w, sps.pic_height_in_map_units_minus1);
  write_bit(w, sps.frame_mbs_only_flag);
  if (!sps.frame_mbs_only_flag) write_bit(w, sps.mb_adaptive_frame_field_flag);
  write_bit(w, sps.direct_8x8_inference_flag);
  write_bit(w, sps.frame_cropping.has_value());
  if (sps.frame_cropping) {
    write_ue(w, sps.frame_cropping->frame_crop_left_offset);
    write_ue(w, sps.frame_cropping->frame_crop_right_offset);
    write_ue(w, sps.frame_cropping->frame_crop_top_offset);
    write_ue(w, sps.frame_cropping->frame_crop_bottom_offset);
  }
  write_bit(w, false);  // vui_parameters_present_flag
  write_trailing_bits(w);
  return std::move(w.bytes);
}

// Writes a PPS RBSP with one slice group. pic_parameter_set_id comes first, and pic_scaling_lists
// must be absent.
std::vector<std::uint8_t> write_pps(const Pps& pps) {
  require(!pps.pic_scaling_lists, "the writer does not emit scaling lists");
  BitWriter w;
  write_ue(w, pps.pic_parameter_set_id);
  write_ue(w, pps.seq_parameter_set_id);
  write_bit(w, pps.entropy_coding_mode_flag);
  write_bit(w, pps.bottom_field_pic_order_in_frame_present_flag);
  write_ue(w, 0);  // num_slice_groups_minus1
  write_ue(w, pps.num_ref_idx_l0_default_active_minus1);
  write_ue(w, pps.num_ref_idx_l1_default_active_minus1);
  write_bit(w, pps.weighted_pred_flag);
  write_bits(w, pps.weighted_bipred_idc, 2);
  write_se(w, pps.pic_init_qp_minus26);
  write_se(w, pps.pic_init_qs_minus26);
  write_se(w, pps.chroma_qp_index_offset);
  write_bit(w, pps.deblocking_filter_control_present_flag);
  write_bit(w, pps.constrained_intra_pred_flag);
  write_bit(w, pps.redundant_pic_cnt_present_flag);
  // Without the tail a reader takes exactly these defaults.
  if (pps.transform_8x8_mode_flag || pps.second_chroma_qp_index_offset != pps.chroma_qp_index_offset) {
    // Once either value differs from its default, all three tail fields are written, with the
    // scaling-matrix flag fixed at 0.
    write_bit(w, pps.transform_8x8_mode_flag);
    write_bit(w, false);  // pic_scaling_matrix_present_flag
    write_se(w, pps.second_chroma_qp_index_offset);
  }
  write_trailing_bits(w);
  return std::move(w.bytes);
}

BitWriter write_slice_header(const SliceHeader& h, const Sps& sps, const Pps& pps) {
  require(h.slice_type.has_value(), "slice type");
  require(sps.frame_mbs_only_flag, "frame pictures only");
  require(h.slice_type != slice_type_b, "B slices are not written");
  require(!h.pred_weight_table, "weighted prediction is not written");
  const std::uint8_t type = *h.slice_type;
  BitWriter w;
  w.bytes.reserve(16);
  write_ue(w, h.first_mb_in_slice);
  write_ue(w, type);
  write_ue(w, h.pic_parameter_set_id);
  // colour_plane_id is written as 0 when colour planes are coded separately.
  if (sps.separate_colour_plane_flag) write_bits(w, 0, 2);
  // frame_num takes log2_max_frame_num_minus4 + 4 bits. With a value of 0 that is 4 bits, and any
  // higher bits of frame_num are dropped by write_bits.
  write_bits(w, h.frame_num, sps.log2_max_frame_num_minus4 + 4u);
  // idr_pic_id is present only in IDR slices (nal_unit_type 5).
  if (h.nal_unit_type == 5) write_ue(w, h.idr_pic_id);
  if (sps.pic_order_cnt_type == 0) {
    write_bits(w, h.pic_order_cnt_lsb, sps.log2_max_pic_order_cnt_lsb_minus4 + 4u);
    if (pps.bottom_field_pic_order_in_frame_present_flag) write_se(w, h.delta_pic_order_cnt_bottom);
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    write_se(w, h.delta_pic_order_cnt[0]);
    if (pps.bottom_field_pic_order_in_frame_present_flag) write_se(w, h.delta_pic_order_cnt[1]);
  }
  // redundant_pic_cnt is always written as 0.
  if (pps.redundant_pic_cnt_present_flag) write_ue(w, 0);
  if (type == slice_type_p) {
    write_bit(w, h.num_ref_idx_active_override_flag);
    if (h.num_ref_idx_active_override_flag) write_ue(w, h.num_ref_idx_l0_active_minus1);
    // The modification flag is set when the list is non-empty, and a non-empty list is closed by
    // the idc value 3.
    write_bit(w, !h.ref_pic_list_modification_l0.empty());
    if (!h.ref_pic_list_modification_l0.empty()) {
      for (const RefPicListModification& m : h.ref_pic_list_modification_l0) {
        write_ue(w, m.modification_of_pic_nums_idc);
        write_ue(w, m.value);
      }
      write_ue(w, 3);
    }
  }
  // Reference marking appears only in reference slices. IDR slices carry two flags; other slices
  // carry an adaptive flag whose list of operations ends with operation 0.
  if (h.nal_ref_idc != 0) {
    if (h.nal_unit_type == 5) {
      write_bit(w, h.no_output_of_prior_pics_flag);
      write_bit(w, h.long_term_reference_flag);
    } else {
      write_bit(w, h.mmco.has_value());
      if (h.mmco) {
        for (const Mmco& op : *h.mmco) {
          const std::uint32_t kind = op.memory_management_control_operation;
          write_ue(w, kind);
          // Each operation writes only the operands its kind uses. Kind 3 writes both a
          // picture-number difference and a long-term frame index, and kind 5 writes none.
          if (kind == 1 || kind == 3) write_ue(w, op.difference_of_pic_nums_minus1);
          if (kind == 2) write_ue(w, op.long_term_pic_num);
          if (kind == 3 || kind == 6) write_ue(w, op.long_term_frame_idx);
          if (kind == 4) write_ue(w, op.max_long_term_frame_idx_plus1);
        }
        write_ue(w, 0);
      }
    }
  }
  // cabac_init_idc is sent for non-I slices only when the PPS selects CABAC.
  if (type != slice_type_i && pps.entropy_coding_mode_flag) write_ue(w, h.cabac_init_idc);
  write_se(w, h.slice_qp_delta);
  if (pps.deblocking_filter_control_present_flag) {
    write_ue(w, h.disable_deblocking_filter_idc);
    // An idc of 1 turns the filter off, so the two offsets are left out in that case.
    if (h.disable_deblocking_filter_idc != 1) {
      write_se(w, h.slice_alpha_c0_offset_div2);
      write_se(w, h.slice_beta_offset_div2);
    }
  }
  return w;
}

namespace {

// Appends the escaped bytes; `out` is expected to hold room for them already.
void escape_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp) {
  // zeros counts consecutive zero bytes taken from the payload. After two of them, a byte of 0x03
  // or less gets a 0x03 inserted before it and the count restarts. So 00 00 01 becomes 00 00 03
  // 01, and 00 00 00 00 becomes 00 00 03 00 00.
  unsigned zeros = 0;
  for (const std::uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

// Reserve estimate of one extra byte per 64 plus four, so 100 bytes reserve 105. push_back still
// grows the vector if more bytes get inserted.
std::size_t escaped_capacity(std::size_t size) { return size + size / 64 + 4; }

}  // namespace

// Escapes a payload on its own, with no header or start code.
std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(escaped_capacity(rbsp.size()));
  escape_into(out, rbsp);
  return out;
}

std::vector<std::uint8_t> nal_unit(std::uint8_t nal_ref_idc, std::uint8_t nal_unit_type,
                                   std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + escaped_capacity(payload.size()));
  // The header byte holds a zero forbidden bit, nal_ref_idc in bits 6-5 and the type in the low
  // five bits. ref_idc 3 with type 5 gives 0x65. Out-of-range inputs are masked rather than
  // rejected.
  out.push_back(static_cast<std::uint8_t>(((nal_ref_idc & 3) << 5) | (nal_unit_type & 0x1F)));
  escape_into(out, payload);
  return out;
}

// Builds an Annex B unit: the start code 00 00 00 01, then a header whose 0x60 sets nal_ref_idc to
// 3, so type 7 gives 0x67. With escape false, the payload bytes are appended unchanged.
std::vector<std::uint8_t> parameter_set_nal(std::uint8_t nal_unit_type, std::span<const std::uint8_t> payload,
                                            bool escape) {
  std::vector<std::uint8_t> out;
  out.reserve(5 + escaped_capacity(payload.size()));
  const std::uint8_t header = static_cast<std::uint8_t>(0x60 | (nal_unit_type & 0x1F));
  for (const std::uint8_t byte : {std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, header}) {
    out.push_back(byte);
  }
  if (escape) {
    escape_into(out, payload);
  } else {
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

}  // namespace ovrin::va
