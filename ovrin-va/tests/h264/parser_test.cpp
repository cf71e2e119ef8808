/*
 * Tests parse_sps, parse_pps and parse_slice_header on NAL units built element by element with the
 * u, ue and se helpers. sps_nal and pps_nal build one valid default unit each, and any element can
 * be replaced through a name-to-value map. This lets each test change one field and check the
 * parsed value or the exact error text. Slice headers are parsed against the default SPS and a PPS
 * built the same way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <map>
#include <string>

#include "ovrin-va/h264/parser.hpp"
#include "../va_test_support.hpp"
#include "syntax.hpp"

namespace ovrin::va {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::El;
using testing::nal_of;
using testing::se;
using testing::u;
using testing::ue;
using Values = std::map<std::string, std::int64_t>;

std::int64_t pick(const Values& values, const std::string& name, std::int64_t fallback) {
  const auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

// A High-profile SPS; any element can be replaced by name.
Bytes sps_nal(const Values& v = {}) {
  // The default is profile 100 at level 40, with POC type 2, a 20x15-macroblock frame (320x240),
  // frame_mbs_only set and direct_8x8_inference set. It has no scaling matrix, cropping or VUI.
  // The chroma and bit-depth elements are written only for profile 100.
  const auto f = [&](const char* name, std::int64_t fallback) { return pick(v, name, fallback); };
  std::vector<El> e{u(8, f("profile_idc", 100)), u(8, 0), u(8, 40), ue(f("seq_parameter_set_id", 0))};
  if (f("profile_idc", 100) == 100) {
    e.push_back(ue(f("chroma_format_idc", 1)));
    // A chroma_format_idc of 3 adds separate_colour_plane_flag.
    if (f("chroma_format_idc", 1) == 3) e.push_back(u(1, 0));
    e.insert(e.end(), {ue(f("bit_depth_luma_minus8", 0)), ue(f("bit_depth_chroma_minus8", 0)), u(1, 0), u(1, 0)});
  }
  // No POC-type-specific elements are written, so only POC type 2 gives a complete SPS here.
  e.insert(e.end(), {ue(f("log2_max_frame_num_minus4", 0)), ue(f("pic_order_cnt_type", 2)),
                     ue(f("max_num_ref_frames", 1)), u(1, 0), ue(f("pic_width_in_mbs_minus1", 19)),
                     ue(14), u(1, f("frame_mbs_only_flag", 1))});
  if (f("frame_mbs_only_flag", 1) == 0) e.push_back(u(1, 0));
  e.insert(e.end(), {u(1, 1), u(1, 0), u(1, 0)});
  return nal_of(0x67, e);
}

Sps parsed_sps() { return *parse_sps(sps_nal()); }

// A CABAC PPS with deblocking control; `tail` adds the optional tail.
Bytes pps_nal(const Values& v = {}, bool tail = false) {
  const auto f = [&](const char* name, std::int64_t fallback) { return pick(v, name, fallback); };
  // The default is CABAC with deblocking filter control present and chroma_qp_index_offset -2. The
  // two-bit weighted_bipred_idc is always 0.
  std::vector<El> e{ue(f("pic_parameter_set_id", 0)), ue(f("seq_parameter_set_id", 0)), u(1, 1), u(1, 0),
                    ue(f("num_slice_groups_minus1", 0)), ue(f("num_ref_idx_l0_default_active_minus1", 0)),
                    ue(f("num_ref_idx_l1_default_active_minus1", 0)), u(1, f("weighted_pred_flag", 0)), u(2, 0),
                    se(f("pic_init_qp_minus26", 0)), se(f("pic_init_qs_minus26", 0)),
                    se(f("chroma_qp_index_offset", -2)), u(1, 1), u(1, 0), u(1, 0)};
  // The tail sets transform_8x8_mode_flag, leaves the scaling matrix off and adds
  // second_chroma_qp_index_offset.
  if (tail) e.insert(e.end(), {u(1, 1), u(1, 0), se(f("second_chroma_qp_index_offset", 3))});
  return nal_of(0x68, e);
}

Pps parsed_pps(const Values& v = {}) {
  const Sps sps = parsed_sps();
  return *parse_pps(pps_nal(v), &sps);
}

// A successful parse maps to "(parsed)", so success and each error text compare in the same
// EXPECT_EQ.
std::string error_of(const auto& result) { return result ? std::string("(parsed)") : result.error().text(); }

TEST(ParseSps, ShortUnits) {
  EXPECT_EQ(error_of(parse_sps(Bytes{})), "bitstream: empty SPS");
  EXPECT_EQ(error_of(parse_sps(Bytes{0x67})), "bitstream: unexpected end of header");
  // The third case has the header byte, profile_idc and the constraint byte, but ends before
  // level_idc.
  EXPECT_EQ(error_of(parse_sps(Bytes{0x67, 100, 0})), "bitstream: unexpected end of header");
  // Cut after the profile bytes and the id.
  const Bytes whole = sps_nal();
  EXPECT_EQ(error_of(parse_sps(std::span(whole).first(5))), "bitstream: unexpected end of header");
}

// Profile 66 carries no chroma elements, so the parser must default to 4:2:0 at 8 bits. Reading
// width, POC type and direct_8x8 correctly shows the later elements were not shifted.
TEST(ParseSps, ProfileWithoutChromaInfoGetsDefaults) {
  auto sps = parse_sps(sps_nal({{"profile_idc", 66}}));
  ASSERT_TRUE(sps) << sps.error().text();
  EXPECT_EQ(sps->chroma_format_idc, 1);
  EXPECT_EQ(sps->bit_depth_luma_minus8, 0);
  EXPECT_EQ(sps->pic_width_in_mbs_minus1, 19u);
  EXPECT_EQ(sps->pic_order_cnt_type, 2);
  EXPECT_TRUE(sps->direct_8x8_inference_flag);
}

TEST(ParseSps, Refusals) {
  struct Case {
    Values values;
    const char* error;
  };
  // Values the format check refuses (chroma 2 or 3, luma depth +2) differ from values past the
  // element's range (257, 256, chroma depth 7), which get the range error instead. With both 4:2:2
  // and field coding, the interlace refusal is the one reported.
  const Case cases[] = {
      {{{"chroma_format_idc", 2}}, "bitstream: only 8-bit 4:2:0 is supported"},
      {{{"chroma_format_idc", 3}}, "bitstream: only 8-bit 4:2:0 is supported"},
      {{{"bit_depth_luma_minus8", 2}}, "bitstream: only 8-bit 4:2:0 is supported"},
      {{{"chroma_format_idc", 2}, {"frame_mbs_only_flag", 0}}, "bitstream: interlaced streams are not supported"},
      {{{"chroma_format_idc", 257}}, "bitstream: header field out of range"},
      {{{"bit_depth_luma_minus8", 256}}, "bitstream: header field out of range"},
      {{{"bit_depth_chroma_minus8", 7}}, "bitstream: header field out of range"},
      {{{"seq_parameter_set_id", 32}}, "bitstream: header field out of range"},
      {{{"log2_max_frame_num_minus4", 13}}, "bitstream: header field out of range"},
      {{{"max_num_ref_frames", 17}}, "bitstream: header field out of range"},
      {{{"pic_width_in_mbs_minus1", 1024}}, "bitstream: header field out of range"},
      {{{"pic_order_cnt_type", 3}}, "bitstream: bad pic_order_cnt_type"},
      {{{"pic_order_cnt_type", 300}}, "bitstream: bad pic_order_cnt_type"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(parse_sps(sps_nal(c.values))), c.error) << c.values.begin()->first;

  // The largest accepted values, just under the refused rows above.
  for (const Values& ok : {Values{{"log2_max_frame_num_minus4", 12}}, Values{{"max_num_ref_frames", 16}},
                           Values{{"seq_parameter_set_id", 31}}}) {
    EXPECT_TRUE(parse_sps(sps_nal(ok))) << ok.begin()->first;
  }
}

TEST(ParseSps, FormatIsJudgedOnlyAfterTheWholeSps) {
  const Bytes whole = sps_nal({{"chroma_format_idc", 2}});
  // Even with 4:2:2 set, a unit cut one byte short reports the truncation, so the format refusal
  // comes only after every element has been read.
  EXPECT_EQ(error_of(parse_sps(std::span(whole).first(whole.size() - 1))), "bitstream: unexpected end of header");
}

TEST(ParseSps, OutOfRangeFieldIsLoggedAtDebug) {
  std::string error;
  const std::string out = testing::capture_log("ovrin_va::h264::parser=debug", [&] {
    error = error_of(parse_sps(sps_nal({{"log2_max_frame_num_minus4", 13}})));
  });
  EXPECT_EQ(error, "bitstream: header field out of range");
  // The debug line names the field, its value and the largest allowed value. Signed fields also
  // log the smallest value, as the PPS case shows with a minimum of -26.
  EXPECT_NE(out.find("ovrin_va::h264::parser: out-of-range header field field=log2_max_frame_num_minus4 value=13 max=12"),
            std::string::npos)
      << out;
  const std::string signed_out = testing::capture_log("ovrin_va::h264::parser=debug", [&] {
    const Sps sps = parsed_sps();
    error = error_of(parse_pps(pps_nal({{"pic_init_qp_minus26", -27}}), &sps));
  });
  EXPECT_EQ(error, "bitstream: header field out of range");
  EXPECT_NE(signed_out.find("field=pic_init_qp_minus26 value=-27 min=-26 max=25"), std::string::npos) << signed_out;
}

TEST(ParseSps, PocTypeOneAndCropping) {
  // Profile 77, so no chroma elements. POC type 1 carries offset_for_non_ref_pic -3,
  // offset_for_top_to_bottom_field 2 and a two-entry cycle of 5 and -7. This is followed by 16
  // reference frames, gaps allowed, the widest accepted width and height (1023), crop offsets 1,
  // 2, 3 and 8192, and the VUI flag set.
  const Bytes nal = nal_of(0x67, {u(8, 77), u(8, 0x40), u(8, 31), ue(3), ue(12), ue(1), u(1, 0), se(-3), se(2),
                                  ue(2), se(5), se(-7), ue(16), u(1, 1), ue(1023), ue(1023), u(1, 1), u(1, 0),
                                  u(1, 1), ue(1), ue(2), ue(3), ue(8192), u(1, 1)});
  auto sps = parse_sps(nal);
  ASSERT_TRUE(sps) << sps.error().text();
  EXPECT_EQ(sps->constraint_set_flags, 0x40);
  EXPECT_EQ(sps->seq_parameter_set_id, 3);
  EXPECT_EQ(sps->offset_for_non_ref_pic, -3);
  EXPECT_EQ(sps->offset_for_ref_frame, (std::vector<std::int32_t>{5, -7}));
  EXPECT_EQ(sps->max_num_ref_frames, 16);
  EXPECT_EQ(sps->frame_cropping, (FrameCropping{1, 2, 3, 8192}));
  EXPECT_TRUE(sps->vui_parameters_present_flag);
}

TEST(ParseSps, ScalingLists) {
  // List 0: first delta -8 signals the default. List 1: deltas reach 0 at entry 5, so
  // entries 5..15 repeat entry 4. List 6 (8x8): absent. Lists 2..5, 7: absent.
  std::vector<El> e{u(8, 100), u(8, 0), u(8, 40), ue(0), ue(1), ue(0), ue(0), u(1, 0), u(1, 1)};
  // The first delta of -8 takes the next value from 8 to 0 at entry 0, so the list is marked
  // use_default and stored as zeros.
  e.insert(e.end(), {u(1, 1), se(-8)});
  // From 8, five deltas of +1 give 9 to 13. The -13 then makes the next value 0 at entry 5, so
  // entries 5 to 15 repeat 13.
  e.insert(e.end(), {u(1, 1), se(1), se(1), se(1), se(1), se(1), se(-13)});
  // With 4:2:0 there are eight list flags in all, so six more absent flags follow.
  for (int i = 2; i < 8; ++i) e.push_back(u(1, 0));
  e.insert(e.end(), {ue(0), ue(2), ue(1), u(1, 0), ue(19), ue(14), u(1, 1), u(1, 1), u(1, 0), u(1, 0)});
  auto sps = parse_sps(nal_of(0x67, e));
  ASSERT_TRUE(sps) << sps.error().text();
  const ScalingLists& lists = *sps->seq_scaling_lists;
  EXPECT_EQ(lists.present, 0b11);
  EXPECT_EQ(lists.use_default, 0b1);
  EXPECT_EQ(lists.list_4x4[0], (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(lists.list_4x4[1], (std::array<std::uint8_t, 16>{9, 10, 11, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13}));
}

TEST(ParsePps, DefaultsWithoutTheTailAndIdsAreNotCompared) {
  const Sps sps = parsed_sps();
  // The SPS has id 0 while this PPS names id 5, and it still parses: the parser uses whichever SPS
  // it is given.
  auto pps = parse_pps(pps_nal({{"seq_parameter_set_id", 5}}), &sps);
  ASSERT_TRUE(pps) << pps.error().text();
  EXPECT_EQ(pps->seq_parameter_set_id, 5);
  EXPECT_FALSE(pps->transform_8x8_mode_flag);
  // Without the tail, second_chroma_qp_index_offset takes chroma_qp_index_offset, here -2.
  EXPECT_EQ(pps->second_chroma_qp_index_offset, -2);

  pps = parse_pps(pps_nal({}, true), &sps);
  ASSERT_TRUE(pps);
  EXPECT_TRUE(pps->transform_8x8_mode_flag);
  EXPECT_EQ(pps->second_chroma_qp_index_offset, 3);
}

TEST(ParsePps, Refusals) {
  const Sps sps = parsed_sps();
  EXPECT_EQ(error_of(parse_pps(Bytes{}, &sps)), "bitstream: empty PPS");
  EXPECT_EQ(error_of(parse_pps(pps_nal(), nullptr)), "bitstream: PPS refers to an unknown SPS");
  struct Case {
    Values values;
    const char* error;
  };
  // The rows fix the upper limits: 31 for the l0 default, 255 for the PPS id and 31 for the SPS
  // id. They also fix the signed limits: -26 to 25 for the QP and QS starts, and -12 to 12 for
  // both chroma offsets. Every row is built with the tail, so the second chroma offset is read.
  const Case cases[] = {
      {{{"num_slice_groups_minus1", 1}}, "bitstream: slice groups are not supported"},
      {{{"num_ref_idx_l0_default_active_minus1", 32}}, "bitstream: header field out of range"},
      {{{"num_ref_idx_l1_default_active_minus1", 255}}, "bitstream: header field out of range"},
      {{{"pic_parameter_set_id", 256}}, "bitstream: header field out of range"},
      {{{"seq_parameter_set_id", 32}}, "bitstream: header field out of range"},
      {{{"pic_init_qp_minus26", 26}}, "bitstream: header field out of range"},
      {{{"pic_init_qs_minus26", -27}}, "bitstream: header field out of range"},
      {{{"chroma_qp_index_offset", 13}}, "bitstream: header field out of range"},
      {{{"second_chroma_qp_index_offset", -13}}, "bitstream: header field out of range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(parse_pps(pps_nal(c.values, true), &sps)), c.error) << c.values.begin()->first;
  }
  EXPECT_TRUE(parse_pps(pps_nal({{"num_ref_idx_l0_default_active_minus1", 31}, {"pic_init_qp_minus26", -26}}), &sps));
}

// Slice headers against the SPS above (4-bit frame_num, POC type 2) and a CABAC PPS.
Bytes slice_nal(std::uint8_t header, std::vector<El> e) { return nal_of(header, e, false); }

TEST(ParseSliceHeader, TypesAndDefaultCounts) {
  const Sps sps = parsed_sps();
  const Pps pps = parsed_pps({{"num_ref_idx_l0_default_active_minus1", 2}});
  // I slice coded as 7: first_mb, type, pps id, frame_num, idr id, marking, qp delta, deblocking idc 1.
  auto i = parse_slice_header(slice_nal(0x65, {ue(0), ue(7), ue(0), u(4, 0), ue(3), u(1, 0), u(1, 0), se(-2), ue(1)}),
                              sps, pps);
  ASSERT_TRUE(i) << i.error().text();
  EXPECT_EQ(i->slice_type, slice_type_i);
  EXPECT_EQ(i->idr_pic_id, 3u);
  EXPECT_EQ(i->num_ref_idx_l0_active_minus1, 2) << "I slices keep the PPS default too";
  EXPECT_EQ(i->slice_qp_delta, -2);
  EXPECT_EQ(i->header_bits, 1u + 7 + 1 + 4 + 5 + 2 + 5 + 3);

  auto p = parse_slice_header(
      slice_nal(0x41, {ue(0), ue(0), ue(0), u(4, 1), u(1, 0), u(1, 0), u(1, 0), ue(0), se(0), ue(0), se(-6), se(6)}),
      sps, pps);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->slice_type, slice_type_p);
  EXPECT_EQ(p->num_ref_idx_l0_active_minus1, 2);
  EXPECT_FALSE(p->mmco);
  EXPECT_EQ(p->slice_alpha_c0_offset_div2, -6);

  // Types 3 and 4, and their +5 forms 8 and 9, are refused as soon as the type is read, so the
  // unit need not go on.
  for (const int type : {3, 4, 8, 9}) {
    EXPECT_EQ(error_of(parse_slice_header(slice_nal(0x41, {ue(0), ue(type), ue(0), u(4, 1)}), sps, pps)),
              "bitstream: SP/SI slices are not supported");
  }
  EXPECT_EQ(error_of(parse_slice_header(Bytes{}, sps, pps)), "bitstream: empty slice");
}

TEST(ParseSliceHeader, RangesOfSliceFields) {
  const Sps sps = parsed_sps();
  // The base QP is 26 + 10 = 36, so the slice QP of 36 + delta must lie in 0..51. That allows
  // deltas from -36 to 15; alpha is limited to -6..6.
  const Pps pps = parsed_pps({{"pic_init_qp_minus26", 10}});
  const auto p_slice = [&](std::int64_t qp_delta, std::int64_t alpha, std::int64_t pps_id = 0) {
    return parse_slice_header(slice_nal(0x41, {ue(0), ue(5), ue(pps_id), u(4, 1), u(1, 0), u(1, 0), u(1, 0), ue(2),
                                               se(qp_delta), ue(0), se(alpha), se(0)}),
                              sps, pps);
  };
  EXPECT_TRUE(p_slice(15, 6));    // QP 51
  EXPECT_TRUE(p_slice(-36, -6));  // QP 0
  EXPECT_EQ(error_of(p_slice(16, 0)), "bitstream: header field out of range");
  EXPECT_EQ(error_of(p_slice(-37, 0)), "bitstream: header field out of range");
  EXPECT_EQ(error_of(p_slice(0, 7)), "bitstream: header field out of range");
  EXPECT_EQ(error_of(p_slice(0, 0, 256)), "bitstream: header field out of range");
  // A PPS id of 255 is accepted even though the PPS given has id 0; only the range is checked.
  EXPECT_TRUE(p_slice(0, 0, 255));
}

TEST(ParseSliceHeader, ListLimits) {
  const Sps sps = parsed_sps();
  const Pps pps = parsed_pps();
  const auto p_slice = [&](const std::vector<El>& modifications, const std::vector<El>& marking) {
    std::vector<El> e{ue(0), ue(0), ue(0), u(4, 1), u(1, 0)};
    e.insert(e.end(), modifications.begin(), modifications.end());
    e.insert(e.end(), marking.begin(), marking.end());
    e.insert(e.end(), {ue(0), se(0), ue(1)});
    return parse_slice_header(slice_nal(0x41, e), sps, pps);
  };
  // Each modification pair alternates idc 0 and 1, with value i. A last idc other than 3 is
  // followed by two more elements, so the list really ends with 3.
  const auto modifications = [](int n, int last_idc = 3) {
    std::vector<El> e{u(1, 1)};
    for (int i = 0; i < n; ++i) e.insert(e.end(), {ue(i % 2), ue(i)});
    e.push_back(ue(last_idc));
    if (last_idc != 3) e.insert(e.end(), {ue(0), ue(3)});
    return e;
  };
  // Every operation is type 1 with value i, and the list ends with operation 0.
  const auto mmcos = [](int n) {
    std::vector<El> e{u(1, 1)};
    for (int i = 0; i < n; ++i) e.insert(e.end(), {ue(1), ue(i)});
    e.push_back(ue(0));
    return e;
  };
  // 64 modifications and 32 operations are the most accepted; one more of either, an idc of 6 or
  // an operation of 7 is refused.
  auto ok = p_slice(modifications(64), mmcos(32));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->ref_pic_list_modification_l0.size(), 64u);
  EXPECT_EQ(ok->ref_pic_list_modification_l0[5], (RefPicListModification{1, 5}));
  EXPECT_EQ(ok->mmco->size(), 32u);
  EXPECT_EQ(error_of(p_slice(modifications(65), mmcos(0))), "bitstream: bad modification_of_pic_nums_idc");
  EXPECT_EQ(error_of(p_slice(modifications(1, 6), mmcos(0))), "bitstream: bad modification_of_pic_nums_idc");
  EXPECT_EQ(error_of(p_slice(modifications(0), mmcos(33))), "bitstream: bad memory_management_control_operation list");
  EXPECT_EQ(error_of(p_slice(modifications(0), {u(1, 1), ue(7)})),
            "bitstream: bad memory_management_control_operation list");

  // Operations 1 to 6 in turn. Each fills only the fields its type carries, and operation 3
  // carries two values.
  auto every_op = p_slice({u(1, 0)}, {u(1, 1), ue(1), ue(4), ue(2), ue(5), ue(3), ue(6), ue(7), ue(4), ue(8),
                                      ue(5), ue(6), ue(9), ue(0)});
  ASSERT_TRUE(every_op) << every_op.error().text();
  EXPECT_EQ(*every_op->mmco, (std::vector<Mmco>{{1, 4, 0, 0, 0}, {2, 0, 5, 0, 0}, {3, 6, 0, 7, 0}, {4, 0, 0, 0, 8},
                                                 {5, 0, 0, 0, 0}, {6, 0, 0, 9, 0}}));
}

TEST(ParseSliceHeader, WeightTableCountsAndRanges) {
  const Sps sps = parsed_sps();
  // A PPS whose default count is the largest allowed: 32 weights, counted wider than u8.
  const Pps pps = parsed_pps({{"weighted_pred_flag", 1}, {"num_ref_idx_l0_default_active_minus1", 31}});
  const auto p_slice = [&](std::int64_t weight) {
    // The luma denominator is 5 and the chroma denominator 4. Each of the 32 entries has its luma
    // flag set, weight 1 (the last one variable), offset -1 and no chroma weights.
    std::vector<El> e{ue(0), ue(0), ue(0), u(4, 1), u(1, 0), u(1, 0), ue(5), ue(4)};
    for (int i = 0; i < 32; ++i) e.insert(e.end(), {u(1, 1), se(i == 31 ? weight : 1), se(-1), u(1, 0)});
    e.insert(e.end(), {u(1, 0), ue(0), se(0), ue(1)});
    return parse_slice_header(slice_nal(0x41, e), sps, pps);
  };
  // Luma weights must lie in -128..127, so -128 parses and 128 is refused.
  auto ok = p_slice(-128);
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->pred_weight_table->l0.size(), 32u);
  EXPECT_EQ(ok->pred_weight_table->luma_log2_weight_denom, 5);
  EXPECT_EQ(ok->pred_weight_table->l0[31].luma, (WeightPair{-128, -1}));
  EXPECT_FALSE(ok->pred_weight_table->l0[31].cb);
  EXPECT_EQ(error_of(p_slice(128)), "bitstream: header field out of range");
}

TEST(ParseSliceHeader, HeaderBitsExcludeEmulationPrevention) {
  const Sps sps = parsed_sps();
  const Pps pps = parsed_pps();
  // first_mb_in_slice 2^22 - 1 starts with 22 zero bits: 00 00 02, which needs a 03.
  const std::vector<El> e{ue(4194303), ue(0), ue(0), u(4, 0), u(1, 0), u(1, 0), u(1, 0), ue(0), se(0), ue(1)};
  const Bytes nal = slice_nal(0x41, e);
  const std::array<std::uint8_t, 3> epb{0, 0, 3};
  ASSERT_NE(std::search(nal.begin(), nal.end(), epb.begin(), epb.end()), nal.end());
  auto h = parse_slice_header(nal, sps, pps);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->first_mb_in_slice, 4194303u);
  // The 03 byte inserted by escaping is not counted; header_bits is measured on the unescaped
  // payload.
  EXPECT_EQ(h->header_bits, 45u + 1 + 1 + 4 + 3 + 1 + 1 + 3);
}

}  // namespace
}  // namespace ovrin::va
