/*
 * Checks the H.264 bit writer and header writers: Exp-Golomb codes, plain bit writes,
 * emulation-prevention escaping, NAL header bytes, and SPS, PPS and slice-header output. Most
 * cases compare a writer's bits, as a string of '0' and '1', with a hand-assembled string. SPS and
 * PPS output is also parsed back and compared with the record it came from. Death tests confirm
 * that each refused feature aborts with its message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "bits.hpp"
#include "ovrin-va/encoder_params.hpp"
#include "ovrin-va/h264/annexb.hpp"
#include "ovrin-va/h264/parser.hpp"
#include "ovrin-va/h264/writer.hpp"

namespace ovrin::va {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::bits_of;

// Runs the given write on a fresh BitWriter and returns its bits as a '0'/'1' string.
template <class Write>
std::string written(Write write) {
  BitWriter w;
  write(w);
  return bits_of(w);
}

TEST(BitWriter, ExpGolombCodes) {
  const std::pair<std::uint32_t, const char*> ue[] = {
      {0, "1"}, {1, "010"}, {2, "011"}, {3, "00100"}, {7, "0001000"}};
  // ue(v) writes v + 1 in binary, preceded by one fewer zeros than its length: 3 becomes 4 = 100,
  // giving "00100".
  for (const auto& [value, bits] : ue) EXPECT_EQ(written([&](BitWriter& w) { write_ue(w, value); }), bits);
  // se maps k > 0 to ue(2k - 1) and k <= 0 to ue(-2k): -1 becomes ue(2) = "011", and -2 becomes
  // ue(4) = "00101".
  const std::pair<std::int32_t, const char*> se[] = {{0, "1"}, {1, "010"}, {-1, "011"}, {2, "00100"}, {-2, "00101"}};
  for (const auto& [value, bits] : se) EXPECT_EQ(written([&](BitWriter& w) { write_se(w, value); }), bits);

  // UINT32_MAX + 1 = 2^32 needs 33 bits, so the code is 32 zeros, a 1, then 32 zeros.
  EXPECT_EQ(written([](BitWriter& w) { write_ue(w, 4294967295u); }),
            std::string(32, '0') + "1" + std::string(32, '0'));
  // INT32_MIN is ue(2^32): 32 zeros, never a silent 0, and a reader refuses it.
  const std::string min_bits = written([](BitWriter& w) { write_se(w, INT32_MIN); });
  // -2^31 maps to ue(2^32), whose v + 1 = 2^32 + 1 is 33 bits, so the code is 32 zeros, a 1, 31
  // zeros and a final 1.
  EXPECT_EQ(min_bits, std::string(32, '0') + "1" + std::string(31, '0') + "1");
  const Bytes data = testing::bytes_of_bits(min_bits);
  EXPECT_EQ(BitReader(data).read_se().error().text(), "bitstream: Exp-Golomb code too long");
  // 2^31 - 1 maps to ue(2^32 - 3); adding 1 gives 2^32 - 2, which is 31 ones and a 0 in 32 bits.
  EXPECT_EQ(written([](BitWriter& w) { write_se(w, INT32_MAX); }),
            std::string(31, '0') + "1" + std::string(30, '1') + "0");
}

TEST(BitWriter, BitsAndLength) {
  BitWriter w;
  // 0x5 in 3 bits is 101, and 0x1F in 5 bits is 11111, together 10111111 = 0xBF. bit is the
  // position inside the partial byte and returns to 0 once the byte is full.
  write_bits(w, 0x5, 3);
  EXPECT_EQ(w.bit, 3);
  EXPECT_EQ(w.bit_length(), 3u);
  write_bits(w, 0x1F, 5);
  EXPECT_EQ(w.bit, 0);
  EXPECT_EQ(w.bytes, Bytes{0xBF});
  EXPECT_EQ(w.bit_length(), 8u);
  // The stop bit starts a new byte because the writer is already aligned, giving 0x80.
  write_trailing_bits(w);
  EXPECT_EQ(w.bytes, (Bytes{0xBF, 0x80}));
}

TEST(EscapeRbsp, Cases) {
  // A 3 is inserted after two zeros whenever the next byte is 0 to 3. 0x04 and a trailing pair of
  // zeros are left alone, and the last case shows two insertions.
  const std::pair<Bytes, Bytes> cases[] = {
      {{0, 0, 1}, {0, 0, 3, 1}},       {{0, 0, 0, 0}, {0, 0, 3, 0, 0}}, {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 3}, {0, 0, 3, 3}},       {{0, 0}, {0, 0}},                {{0, 0, 2, 0, 0, 0}, {0, 0, 3, 2, 0, 0, 3, 0}},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escape_rbsp(in), out);
    EXPECT_EQ(unescape_rbsp(out), in);
  }
}

// The header byte is nal_ref_idc << 5 | nal_unit_type: 3 << 5 | 7 = 0x67.
TEST(NalUnit, HeaderBytes) {
  const Bytes payload{0, 0, 1};
  EXPECT_EQ(nal_unit(3, 7, payload), (Bytes{0x67, 0, 0, 3, 1}));
  EXPECT_EQ(nal_unit(3, 8, payload)[0], 0x68);
  // 7 is masked to 3 (0x60) and 0x25 to 5, giving 0x65.
  EXPECT_EQ(nal_unit(7, 0x25, payload)[0], 0x65) << "both fields are masked";
  // A 4-byte start code is prefixed. With true the payload is escaped (0, 0, 3, 1), and with false
  // it is copied as is.
  EXPECT_EQ(parameter_set_nal(7, payload, true), (Bytes{0, 0, 0, 1, 0x67, 0, 0, 3, 1}));
  EXPECT_EQ(parameter_set_nal(8, payload, false), (Bytes{0, 0, 0, 1, 0x68, 0, 0, 1}));
}

// 1920 / 16 = 120 macroblocks, so 119. 1080 rounds up to 68 rows (1088 lines), so 67, and the
// bottom crop of 4 units at 2 lines each removes the extra 8.
TEST(WriteSps, EncoderSps1080pParsesBack) {
  const Sps sps = encoder_sps(1920, 1080);
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 119u);
  EXPECT_EQ(sps.pic_height_in_map_units_minus1, 67u);
  EXPECT_EQ(sps.frame_cropping, (FrameCropping{0, 0, 0, 4}));
  const Bytes rbsp = write_sps(sps);
  ASSERT_GE(rbsp.size(), 3u);
  // These are profile_idc 100 (High), constraint flags 0 and level_idc 51.
  EXPECT_EQ(Bytes(rbsp.begin(), rbsp.begin() + 3), (Bytes{0x64, 0x00, 0x33}));
  // The trailing bits end in a stop bit, so the last byte cannot be 0.
  EXPECT_NE(rbsp.back(), 0);
  const Bytes nal = nal_unit(3, 7, rbsp);
  EXPECT_EQ(parse_sps(nal), sps);
}

TEST(WritePps, OptionalTailOnlyWhenNeeded) {
  Sps sps = encoder_sps(1920, 1080);
  Pps pps = encoder_pps();
  const Bytes plain = write_pps(pps);
  // The ids are ue(0) "1" "1". They are followed by CABAC "1", bottom-field "0", slice groups, l0
  // and l1 "1" "1" "1", weighting "0" "00", three zero QP fields "1" "1" "1", deblocking control
  // "1", "0" "0", then the stop bit and padding.
  EXPECT_EQ(bits_of(BitWriter{plain, 0}), "11101110" "00111100" "10000000") << "ids, flags, counts, qps, stop bit";
  EXPECT_EQ(parse_pps(nal_unit(3, 8, plain), &sps), pps);

  pps.second_chroma_qp_index_offset = 1;
  const Bytes tail = write_pps(pps);
  // The 16 bits of the base syntax are skipped. The tail is 8x8 "0", matrix "0", se(1) "010", then
  // the stop bit and two padding zeros.
  EXPECT_EQ(bits_of(BitWriter{tail, 0}).substr(16), "0" "0" "010" "1" "00") << "8x8 flag 0, no matrix, se(1)";
  EXPECT_EQ(parse_pps(nal_unit(3, 8, tail), &sps), pps);
}

// A reference slice with deblocking disabled (idc 1), so the filter offsets are never written.
SliceHeader slice(std::uint8_t nal_unit_type, std::uint8_t type) {
  SliceHeader h;
  h.nal_unit_type = nal_unit_type;
  h.nal_ref_idc = 3;
  h.slice_type = type;
  h.disable_deblocking_filter_idc = 1;
  return h;
}

TEST(WriteSliceHeader, SyntaxOfIdrIAndPSlices) {
  Sps sps;
  sps.log2_max_frame_num_minus4 = 0;   // 4-bit frame_num
  sps.pic_order_cnt_type = 2;
  Pps pps;
  pps.deblocking_filter_control_present_flag = true;

  // first_mb "1", I "011", pps id "1", frame_num "0000", idr_pic_id "1", no_output and
  // long_term "00", qp delta "1", deblocking idc 1 "010".
  EXPECT_EQ(bits_of(write_slice_header(slice(5, slice_type_i), sps, pps)), "1" "011" "1" "0000" "1" "00" "1" "010");

  SliceHeader p = slice(1, slice_type_p);
  p.frame_num = 3;
  // ... frame_num "0011", override "0", modification "0", adaptive marking "0", qp, idc.
  EXPECT_EQ(bits_of(write_slice_header(p, sps, pps)), "1" "1" "1" "0011" "0" "0" "0" "1" "010");

  p.num_ref_idx_active_override_flag = true;
  p.ref_pic_list_modification_l0 = {{0, 2}};
  p.mmco = std::vector<Mmco>{{1, 4, 0, 0, 0}, {3, 1, 0, 2, 0}};
  // After frame_num: override "1", l0 active ue(0) "1", modification "1", idc 0 "1", value 2
  // "011", end idc 3 "00100". Then adaptive marking "1", op 1 "010" with diff 4 "00101", op 3
  // "00100" with diff 1 "010" and index 2 "011", end op 0 "1", then qp and idc.
  EXPECT_EQ(bits_of(write_slice_header(p, sps, pps)),
            "1" "1" "1" "0011" "1" "1" "1" "1" "011" "00100" "1" "010" "00101" "00100" "010" "011" "1" "1" "010");

  SliceHeader unref = slice(1, slice_type_i);
  unref.nal_ref_idc = 0;
  // With nal_ref_idc 0 there are no marking bits, and with type 1 there is no idr_pic_id.
  EXPECT_EQ(bits_of(write_slice_header(unref, sps, pps)), "1" "011" "1" "0000" "1" "010");
}

TEST(WriteSliceHeader, EndsOnAByteBoundary) {
  Sps sps;
  sps.log2_max_frame_num_minus4 = 1;  // 5-bit frame_num
  sps.pic_order_cnt_type = 2;
  Pps pps;
  // first_mb 1 "010", "011", "1", "00000", "1", "00", "1": 16 bits.
  SliceHeader moved = slice(5, slice_type_i);
  moved.first_mb_in_slice = 1;
  const BitWriter w = write_slice_header(moved, sps, pps);
  // Exactly 16 bits leave bit at 0 and two bytes, with no extra byte appended.
  EXPECT_EQ(w.bit, 0);
  EXPECT_EQ(w.bit_length(), 16u);
  EXPECT_EQ(w.bytes.size(), 2u);
}

// Each refusal aborts the process; the second argument of EXPECT_DEATH is matched against its
// output.
TEST(WriterDeathTest, RefusalsStopTheProgram) {
  Sps sps;
  Pps pps;
  Sps with_lists;
  with_lists.seq_scaling_lists.emplace();
  EXPECT_DEATH(static_cast<void>(write_sps(with_lists)), "the writer does not emit scaling lists");
  Sps with_vui;
  with_vui.vui_parameters_present_flag = true;
  EXPECT_DEATH(static_cast<void>(write_sps(with_vui)), "the writer does not emit VUI");
  Pps pps_lists;
  pps_lists.pic_scaling_lists.emplace();
  EXPECT_DEATH(static_cast<void>(write_pps(pps_lists)), "the writer does not emit scaling lists");

  SliceHeader h = slice(1, slice_type_p);
  h.slice_type.reset();
  EXPECT_DEATH(static_cast<void>(write_slice_header(h, sps, pps)), "slice type");
  Sps interlaced;
  interlaced.frame_mbs_only_flag = false;
  EXPECT_DEATH(static_cast<void>(write_slice_header(slice(1, slice_type_p), interlaced, pps)),
               "frame pictures only");
  EXPECT_DEATH(static_cast<void>(write_slice_header(slice(1, slice_type_b), sps, pps)),
               "B slices are not written");
  h = slice(1, slice_type_p);
  h.pred_weight_table.emplace();
  EXPECT_DEATH(static_cast<void>(write_slice_header(h, sps, pps)), "weighted prediction is not written");
}

}  // namespace
}  // namespace ovrin::va
