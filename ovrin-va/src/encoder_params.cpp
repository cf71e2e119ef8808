/*
 * Builds the H.264 headers this encoder always uses and turns them into VA-API parameter buffers
 * and a packed slice header. encoder_sps and encoder_pps fix the stream headers, and
 * sequence_params and the rate, frame-rate and HRD helpers fill the per-stream buffers.
 * picture_params, slice_header, slice_params and packed_slice_header are built for each picture
 * from one PictureSetup. Several values are written by hand in more than one place: level 51, one
 * reference frame, 16-bit frame_num and POC, and disabled deblocking. Changing one of them in the
 * SPS means changing its twin in the VA buffers too.
 */
#include "ovrin-va/encoder_params.hpp"

#include <algorithm>
#include <limits>

#include "ovrin-va/h264/writer.hpp"

namespace ovrin::va {
namespace {

// Computes in 64 bits so that value + step - 1 cannot wrap; for example, round_up(1080, 16) = 1095
// / 16 * 16 = 1088.
constexpr std::uint32_t round_up(std::uint32_t value, std::uint32_t step) {
  return static_cast<std::uint32_t>((std::uint64_t{value} + step - 1) / step * step);
}

VAPictureH264 invalid_picture() {
  VAPictureH264 picture{};
  picture.picture_id = VA_INVALID_SURFACE;
  picture.flags = VA_PICTURE_H264_INVALID;
  return picture;
}

VAPictureH264 reference_picture(const ReferencePicture& reference) {
  VAPictureH264 picture{};
  picture.picture_id = reference.surface;
  picture.frame_idx = reference.frame_num;
  picture.flags = VA_PICTURE_H264_SHORT_TERM_REFERENCE;
  picture.TopFieldOrderCnt = static_cast<std::int32_t>(reference.poc);
  picture.BottomFieldOrderCnt = static_cast<std::int32_t>(reference.poc);
  return picture;
}

// 1920x1088 gives 120 * 68 = 8160 macroblocks, which slice_params covers as one slice.
std::uint32_t macroblocks(const Sps& sps) {
  return (sps.pic_width_in_mbs_minus1 + 1) * (sps.pic_height_in_map_units_minus1 + 1);
}

}  // namespace

CodedSize coded_size(std::uint32_t width, std::uint32_t height) {
  return CodedSize{round_up(width, 16), round_up(height, 16)};
}

std::uint32_t coded_buffer_size(CodedSize coded) {
  // Allows two bytes per coded pixel, with a 1 MiB floor, rounded up to 4 KiB; 1920x1088 gives
  // 4177920, already a multiple of 4096, while 640x480 gets the 1048576 floor.
  const std::uint64_t bytes = std::max<std::uint64_t>(std::uint64_t{coded.width} * coded.height * 2, 1u << 20);
  return static_cast<std::uint32_t>((bytes + 4095) / 4096 * 4096);
}

Sps encoder_sps(std::uint32_t width, std::uint32_t height) {
  const CodedSize coded = coded_size(width, height);
  Sps sps;
  sps.profile_idc = 100;
  sps.constraint_set_flags = 0;
  sps.level_idc = 51;
  sps.chroma_format_idc = 1;
  // 12 + 4 gives a 16-bit frame_num, and the POC lsb below matches it, so both wrap at 65536; that
  // is why slice_header and slice_params take poc % 65536.
  sps.log2_max_frame_num_minus4 = 12;
  sps.pic_order_cnt_type = 0;
  sps.log2_max_pic_order_cnt_lsb_minus4 = 12;
  sps.max_num_ref_frames = 1;
  sps.pic_width_in_mbs_minus1 = coded.width / 16 - 1;
  sps.pic_height_in_map_units_minus1 = coded.height / 16 - 1;
  sps.frame_mbs_only_flag = true;
  sps.direct_8x8_inference_flag = true;
  // For 4:2:0 frames the crop offsets are in 2-pixel units, hence the halving, and only right and
  // bottom are cropped because the padding goes there; 1920x1080 gives a bottom offset of 8 / 2 =
  // 4.
  if (coded.width != width || coded.height != height) {
    sps.frame_cropping = FrameCropping{0, (coded.width - width) / 2, 0, (coded.height - height) / 2};
  }
  return sps;
}

Pps encoder_pps() {
  Pps pps;
  pps.entropy_coding_mode_flag = true;
  // Must be set so that each slice header can carry disable_deblocking_filter_idc = 1.
  pps.deblocking_filter_control_present_flag = true;
  return pps;
}

VAEncSequenceParameterBufferH264 sequence_params(const Sps& sps, std::uint32_t bitrate) {
  VAEncSequenceParameterBufferH264 p{};
  p.seq_parameter_set_id = 0;
  p.level_idc = 51;
  p.intra_period = 0;
  p.intra_idr_period = 0;
  p.ip_period = 1;
  p.bits_per_second = bitrate;
  p.max_num_ref_frames = 1;
  p.picture_width_in_mbs = static_cast<std::uint16_t>(sps.pic_width_in_mbs_minus1 + 1);
  p.picture_height_in_mbs = static_cast<std::uint16_t>(sps.pic_height_in_map_units_minus1 + 1);
  p.seq_fields.bits.chroma_format_idc = 1;
  p.seq_fields.bits.frame_mbs_only_flag = 1;
  p.seq_fields.bits.direct_8x8_inference_flag = 1;
  p.seq_fields.bits.log2_max_frame_num_minus4 = 12;
  p.seq_fields.bits.pic_order_cnt_type = 0;
  p.seq_fields.bits.log2_max_pic_order_cnt_lsb_minus4 = 12;
  // Apart from the macroblock counts and cropping, the fields above are constants that must agree
  // with encoder_sps.
  if (sps.frame_cropping) {
    p.frame_cropping_flag = 1;
    p.frame_crop_left_offset = sps.frame_cropping->frame_crop_left_offset;
    p.frame_crop_right_offset = sps.frame_cropping->frame_crop_right_offset;
    p.frame_crop_top_offset = sps.frame_cropping->frame_crop_top_offset;
    p.frame_crop_bottom_offset = sps.frame_cropping->frame_crop_bottom_offset;
  }
  return p;
}

VAEncMiscParameterRateControl rate_control_params(std::uint32_t bitrate, std::uint32_t vbv_ms, std::uint32_t rc_mode) {
  VAEncMiscParameterRateControl p{};
  p.bits_per_second = bitrate;
  p.target_percentage = 100;
  p.window_size = vbv_ms;
  // rc_mode changes two things: only VBR starts at QP 18, and only CBR disables bit stuffing.
  p.initial_qp = rc_mode == VA_RC_VBR ? 18 : 0;
  p.rc_flags.bits.disable_frame_skip = 1;
  p.rc_flags.bits.disable_bit_stuffing = rc_mode == VA_RC_CBR ? 1 : 0;
  return p;
}

VAEncMiscParameterFrameRate frame_rate_params(std::uint32_t framerate) {
  VAEncMiscParameterFrameRate p{};
  // The low 16 bits hold the rate as numerator and bit 16 sets a denominator of 1, so rates above
  // 65535 lose bits.
  p.framerate = (framerate & 0xFFFF) | (1u << 16);
  return p;
}

VAEncMiscParameterHRD hrd_params(std::uint32_t bitrate, std::uint32_t vbv_ms) {
  // The buffer holds vbv_ms worth of bits, clamped to 32 bits, and starts half full; 8000000 bit/s
  // over 500 ms gives 4000000 bits and a fullness of 2000000.
  const std::uint64_t bits = std::uint64_t{bitrate} * vbv_ms / 1000;
  VAEncMiscParameterHRD p{};
  p.buffer_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(bits, std::numeric_limits<std::uint32_t>::max()));
  p.initial_buffer_fullness = p.buffer_size / 2;
  return p;
}

VAEncPictureParameterBufferH264 picture_params(const PictureSetup& picture, const Pps& pps, VABufferID coded_buffer) {
  VAEncPictureParameterBufferH264 p{};
  p.CurrPic.picture_id = picture.target;
  p.CurrPic.frame_idx = picture.frame_num;
  p.CurrPic.flags = 0;
  p.CurrPic.TopFieldOrderCnt = static_cast<std::int32_t>(picture.poc);
  p.CurrPic.BottomFieldOrderCnt = static_cast<std::int32_t>(picture.poc);
  for (VAPictureH264& reference : p.ReferenceFrames) reference = invalid_picture();
  // Each slot starts invalid, and only a non-IDR picture with a reference fills slot 0; an IDR
  // ignores any reference it was given.
  if (!picture.idr && picture.reference) p.ReferenceFrames[0] = reference_picture(*picture.reference);
  p.coded_buf = coded_buffer;
  p.frame_num = static_cast<std::uint16_t>(picture.frame_num);
  p.pic_init_qp = 26;
  p.pic_fields.bits.idr_pic_flag = picture.idr ? 1 : 0;
  // Each picture is marked as a reference, matching nal_ref_idc 3 in slice_header.
  p.pic_fields.bits.reference_pic_flag = 1;
  p.pic_fields.bits.entropy_coding_mode_flag = pps.entropy_coding_mode_flag;
  p.pic_fields.bits.transform_8x8_mode_flag = pps.transform_8x8_mode_flag;
  p.pic_fields.bits.deblocking_filter_control_present_flag = pps.deblocking_filter_control_present_flag;
  return p;
}

SliceHeader slice_header(const PictureSetup& picture) {
  SliceHeader h;
  h.nal_unit_type = picture.idr ? 5 : 1;
  h.nal_ref_idc = 3;
  h.first_mb_in_slice = 0;
  h.slice_type = picture.idr ? slice_type_i : slice_type_p;
  h.frame_num = picture.frame_num;
  h.idr_pic_id = picture.idr_pic_id;
  h.pic_order_cnt_lsb = picture.poc % 65536;
  h.disable_deblocking_filter_idc = 1;
  return h;
}

VAEncSliceParameterBufferH264 slice_params(const PictureSetup& picture, const Sps& sps) {
  VAEncSliceParameterBufferH264 p{};
  p.macroblock_address = 0;
  p.num_macroblocks = macroblocks(sps);
  p.macroblock_info = VA_INVALID_ID;
  p.slice_type = picture.idr ? slice_type_i : slice_type_p;
  p.pic_parameter_set_id = 0;
  p.idr_pic_id = picture.idr_pic_id;
  p.pic_order_cnt_lsb = static_cast<std::uint16_t>(picture.poc % 65536);
  const VAPictureH264 invalid = invalid_picture();
  for (VAPictureH264& entry : p.RefPicList0) entry = invalid;
  for (VAPictureH264& entry : p.RefPicList1) entry = invalid;
  // The same single reference is placed in picture_params, and every other entry of both lists
  // stays invalid.
  if (!picture.idr && picture.reference) p.RefPicList0[0] = reference_picture(*picture.reference);
  p.disable_deblocking_filter_idc = 1;
  return p;
}

PackedHeader packed_slice_header(const SliceHeader& header, const Sps& sps, const Pps& pps) {
  const BitWriter bits = write_slice_header(header, sps, pps);
  PackedHeader packed;
  packed.bytes.reserve(5 + bits.bytes.size());
  // 0x60 sets nal_ref_idc 3 with the forbidden bit clear; the low five bits carry nal_unit_type.
  const std::uint8_t nal_header = static_cast<std::uint8_t>(0x60 | header.nal_unit_type);
  for (const std::uint8_t byte : {std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, nal_header}) {
    packed.bytes.push_back(byte);
  }
  packed.bytes.insert(packed.bytes.end(), bits.bytes.begin(), bits.bytes.end());
  // The four start-code bytes and the NAL header byte add 40 bits to the writer's own bit count.
  packed.bit_length = static_cast<std::uint32_t>(40 + bits.bit_length());
  return packed;
}

}  // namespace ovrin::va
