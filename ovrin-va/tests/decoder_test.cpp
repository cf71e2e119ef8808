/*
 * Runs whole H.264 access units through the VA-API decoder against FakeVa and checks what reaches
 * the fake. That covers the stream opened from an SPS and PPS, with its context and surfaces, and
 * the picture, IQ-matrix, slice-parameter and slice-data buffers of each picture. It also covers
 * reference lists and marking over many frames, refusals followed by recovery at the next IDR, and
 * which objects are destroyed and in what order. Bitstreams come from the parameter-set and
 * slice-header writers, or element by element through testing::nal_of where a test needs syntax of
 * its own. Each slice ends with one 0xA5 byte after its header. Each test gets a fresh fixture and
 * so a fresh fake.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "ovrin-va/decoder.hpp"
#include "ovrin-va/decoder_params.hpp"
#include "ovrin-va/encoder_params.hpp"
#include "ovrin-va/fake_va.hpp"
#include "ovrin-va/h264/parser.hpp"
#include "ovrin-va/h264/writer.hpp"
#include "h264/syntax.hpp"
#include "va_test_support.hpp"

namespace ovrin::va {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::se;
using testing::u;
using testing::ue;

template <class T>
T as(const Bytes& data) {
  T value{};
  EXPECT_EQ(data.size(), sizeof(T));
  // Copies no more than the smaller size, so a buffer of the wrong size fails the check above
  // without reading past either object.
  std::memcpy(&value, data.data(), std::min(sizeof(T), data.size()));
  return value;
}

// An access unit: each NAL unit behind a four-byte start code.
Bytes access_unit(std::initializer_list<Bytes> nals) {
  // Annex B framing: the start code 00 00 00 01 goes before each NAL unit.
  constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
  Bytes out;
  for (const Bytes& nal : nals) {
    std::copy(kStartCode.begin(), kStartCode.end(), std::back_inserter(out));
    std::copy(nal.begin(), nal.end(), std::back_inserter(out));
  }
  return out;
}

// 320x180 (coded 320x192), MaxFrameNum 16, order-count type 2, one reference.
Sps base_sps() {
  Sps sps = encoder_sps(320, 180);
  // log2_max_frame_num_minus4 0 gives MaxFrameNum 2^4 = 16; order-count type 2 derives the count
  // from the frame number, 2 per reference frame.
  sps.log2_max_frame_num_minus4 = 0;
  sps.pic_order_cnt_type = 2;
  sps.log2_max_pic_order_cnt_lsb_minus4 = 0;
  return sps;
}

// nal_ref_idc 3 with NAL type 7 for an SPS and type 8 for a PPS.
Bytes sps_nal(const Sps& sps) { return nal_unit(3, 7, write_sps(sps)); }
Bytes pps_nal(const Pps& pps) { return nal_unit(3, 8, write_pps(pps)); }

// The header, then a byte standing in for the macroblocks.
Bytes slice_nal(const SliceHeader& header, const Sps& sps, const Pps& pps) {
  BitWriter w = write_slice_header(header, sps, pps);
  // The slice data buffer receives the whole NAL unit, so a picture's slice data offset is the
  // header bits plus 8 for the NAL header byte.
  write_bits(w, 0xA5, 8);
  write_trailing_bits(w);
  return nal_unit(header.nal_ref_idc, header.nal_unit_type, w.bytes);
}

SliceHeader idr_slice(std::uint32_t idr_pic_id = 0) {
  SliceHeader s;
  s.nal_unit_type = 5;
  s.nal_ref_idc = 3;
  s.slice_type = slice_type_i;
  s.idr_pic_id = idr_pic_id;
  s.num_ref_idx_l0_active_minus1 = 0;
  return s;
}

SliceHeader p_slice(std::uint32_t frame_num, std::uint8_t nal_ref_idc = 2) {
  SliceHeader s;
  s.nal_unit_type = 1;
  s.nal_ref_idc = nal_ref_idc;
  s.slice_type = slice_type_p;
  // The frame number is written modulo MaxFrameNum 16, so callers can count freely past the wrap.
  s.frame_num = frame_num % 16;
  return s;
}

// An SPS written element by element with the given scaling-matrix elements (after
// seq_scaling_matrix_present_flag 1), for what the writer does not emit.
Bytes scaling_sps_nal(const std::vector<testing::El>& matrix) {
  // These are the SPS fields in H.264 order: profile 100 (High), constraint flags 0, level 40, SPS
  // id 0, chroma format 1, both bit depths 8 and no transform bypass, then
  // seq_scaling_matrix_present_flag 1.
  std::vector<testing::El> e{u(8, 100), u(8, 0), u(8, 40), ue(0), ue(1), ue(0), ue(0), u(1, 0), u(1, 1)};
  e.insert(e.end(), matrix.begin(), matrix.end());
  // After the matrix come MaxFrameNum bits 0, order-count type 2, one reference and no gaps. Then
  // 20x12 macroblocks (320x192), frame macroblocks only and direct 8x8. Cropping is 0, 0, 0 and 6
  // at the bottom, in 2-row units, giving 192 - 12 = 180 rows, and there is no VUI.
  for (const testing::El& tail : {ue(0), ue(2), ue(1), u(1, 0), ue(19), ue(11), u(1, 1), u(1, 1), u(1, 1), ue(0),
                                  ue(0), ue(0), ue(6), u(1, 0)}) {
    e.push_back(tail);
  }
  return testing::nal_of(0x67, e);
}

// Eight scaling lists: `first_delta` opens list 0 (the rest of it flat), lists 1..n-1 are
// present and flat, the others absent.
std::vector<testing::El> matrix_elements(std::int64_t first_delta, int present_lists) {
  std::vector<testing::El> e;
  for (int i = 0; i < 8; ++i) {
    e.push_back(u(1, i < present_lists ? 1 : 0));
    // Each list opens with its present flag. In list 0 the first delta makes nextScale 8 +
    // first_delta, so -8 gives 0 at the first entry, which asks for the default matrix. Any other
    // delta is followed by one that brings nextScale to 0, repeating 8 + first_delta to the end.
    if (i == 0) {
      e.push_back(se(first_delta));
      if (first_delta != -8) e.push_back(se(-(8 + first_delta)));  // next scale 0: repeat to the end
    } else if (i < present_lists) {
      // A present flat list: nextScale 8, then 0, so every entry of the list is 8.
      e.push_back(se(0));
      e.push_back(se(-8));
    }
  }
  return e;
}

class VaDecoderTest : public ::testing::Test {
 protected:
  // Opens a display on the fake and, unless caps are given, uses what query_va_caps reports for
  // it.
  Result<VaDecoder> make(std::uint32_t width = 320, std::uint32_t height = 180, std::optional<Caps> caps = {}) {
    auto display = open_va_display("/dev/null", fake.api());
    if (!display) return tl::unexpected(display.error());
    return new_va_decoder(*display, caps ? *caps : *query_va_caps(**display), width, height);
  }

  // Decodes a unit that must give a picture; returns its surface index.
  std::size_t decode(VaDecoder& decoder, const Bytes& unit) {
    auto index = decode_va_access_unit(decoder, unit);
    EXPECT_TRUE(index) << index.error().text();
    EXPECT_TRUE(index && index->has_value());
    // 99 is no surface index here, so a failed decode also fails the caller's comparison.
    return index && *index ? **index : 99;
  }
  std::string refused(VaDecoder& decoder, const Bytes& unit) {
    auto index = decode_va_access_unit(decoder, unit);
    EXPECT_FALSE(index);
    return index ? "" : index.error().text();
  }

  const FakeVa::Buffer& buffer(const FakeVa::Picture& picture, std::size_t i) { return fake.buffers.at(picture.buffers.at(i)); }
  VAPictureParameterBufferH264 picture_params(const FakeVa::Picture& picture) {
    return as<VAPictureParameterBufferH264>(buffer(picture, 0).data);
  }
  VASliceParameterBufferH264 slice_params(const FakeVa::Picture& picture, std::size_t slice = 0) {
    // Buffers go picture parameters, IQ matrix, then a parameter and data pair per slice, so slice
    // k's parameters sit at 2 + 2k.
    return as<VASliceParameterBufferH264>(buffer(picture, 2 + 2 * slice).data);
  }

  static Bytes key_unit(const Sps& s, const Pps& p, std::uint32_t idr_pic_id = 0) {
    return access_unit({sps_nal(s), pps_nal(p), slice_nal(idr_slice(idr_pic_id), s, p)});
  }

  FakeVa fake;
  Sps sps = base_sps();
  Pps pps = encoder_pps();
};

TEST_F(VaDecoderTest, NeedsADecodeEntrypoint) {
  Caps caps;
  caps.decode = false;
  auto decoder = make(320, 180, caps);
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error().text(), "unsupported: no H.264 High decode entrypoint");
  // The refusal comes before any config is created.
  EXPECT_EQ(fake.count("vaCreateConfig"), 0);
}

TEST_F(VaDecoderTest, ParameterSetsOpenTheStreamOnce) {
  auto decoder = make();
  ASSERT_TRUE(decoder) << decoder.error().text();
  EXPECT_TRUE(va_decoder_surfaces(*decoder).empty());
  EXPECT_EQ(stream_generation(*decoder), 0u);
  const Bytes sets = access_unit({sps_nal(sps), pps_nal(pps)});
  Result<std::optional<std::size_t>> index;
  // A unit holding only parameter sets opens the stream but yields no picture.
  const std::string log = testing::capture_log("ovrin_va::decoder=info", [&] { index = decode_va_access_unit(*decoder, sets); });
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_FALSE(index->has_value());
  // Coded 320x192 is 180 rounded up to whole 16-row macroblocks; two DPB slots plus one more
  // surface make the three checked below.
  EXPECT_NE(log.find("va-api decoder stream opened coded=320x192 dpb_slots=2"), std::string::npos) << log;
  EXPECT_EQ(stream_generation(*decoder), 1u);
  ASSERT_EQ(va_decoder_surfaces(*decoder).size(), 3u);
  for (const VaSurface& surface : va_decoder_surfaces(*decoder)) {
    EXPECT_EQ(surface.width, 320u);
    EXPECT_EQ(surface.height, 192u);
  }
  const auto& context = fake.contexts.begin()->second;
  EXPECT_EQ(context.width, 320);
  EXPECT_EQ(context.height, 192);
  EXPECT_EQ(context.targets.size(), 3u);
  EXPECT_EQ(fake.configs.begin()->second.entrypoint, VAEntrypointVLD);

  const std::size_t calls = fake.calls.size();
  // Sending the same sets again keeps the stream generation at 1.
  ASSERT_TRUE(decode_va_access_unit(*decoder, sets));
  EXPECT_EQ(fake.calls.size(), calls);  // nothing made again
  EXPECT_EQ(stream_generation(*decoder), 1u);
  // The first picture, an IDR, lands in surface 0.
  EXPECT_EQ(decode(*decoder, access_unit({sps_nal(sps), pps_nal(pps), slice_nal(idr_slice(), sps, pps)})), 0u);
}

TEST_F(VaDecoderTest, SurfacesFollowMaxNumRefFrames) {
  // Surfaces are max_num_ref_frames + 2 with a minimum of 3, and DPB slots are one fewer: 4
  // references give 6 surfaces and 5 slots.
  for (const auto& [refs, surfaces] : {std::pair{0, 3u}, std::pair{1, 3u}, std::pair{4, 6u}, std::pair{16, 18u}}) {
    auto decoder = make();
    sps.max_num_ref_frames = static_cast<std::uint8_t>(refs);
    ASSERT_TRUE(decode_va_access_unit(*decoder, access_unit({sps_nal(sps)})));
    EXPECT_EQ(va_decoder_surfaces(*decoder).size(), surfaces) << refs;
    EXPECT_EQ(decoder->stream->dpb.slots.size(), surfaces - 1) << refs;
  }
}

TEST_F(VaDecoderTest, StreamSizeChecks) {
  Sps hd = encoder_sps(1920, 1080);  // coded 1920x1088, bottom crop 4
  auto matching = make(1920, 1080);
  EXPECT_TRUE(decode_va_access_unit(*matching, access_unit({sps_nal(hd)})));

  auto other = make(1280, 720);
  // The announced size is compared with the cropped picture size. A refused SPS opens nothing, so
  // a later slice finds no parameter sets.
  EXPECT_EQ(refused(*other, access_unit({sps_nal(hd), pps_nal(pps)})),
            "stream size: picture 1920x1080 (coded 1920x1088) does not match the announced 1280x720");
  EXPECT_TRUE(va_decoder_surfaces(*other).empty());
  EXPECT_EQ(refused(*other, access_unit({slice_nal(idr_slice(), hd, pps)})), "bitstream: slice before parameter sets");

  Caps large = *query_va_caps(*matching->display);
  large.decode_max_width = large.decode_max_height = 8192;
  auto wide = make(4112, 1080, large);
  EXPECT_EQ(refused(*wide, access_unit({sps_nal(encoder_sps(4112, 1080))})),
            "stream size: picture 4112x1080 (coded 4112x1088) does not match the announced 4112x1080");

  Caps unreported = large;
  unreported.decode_max_width = unreported.decode_max_height = 0;  // taken as 4096
  auto biggest = make(4096, 2160, unreported);
  EXPECT_TRUE(decode_va_access_unit(*biggest, access_unit({sps_nal(encoder_sps(4096, 2160))})));

  Caps small = large;
  small.decode_max_width = 1920;
  small.decode_max_height = 1088;
  auto limited = make(2560, 1440, small);
  // A stream over the reported decode limit is refused as unsupported, not as a size mismatch.
  EXPECT_EQ(refused(*limited, access_unit({sps_nal(encoder_sps(2560, 1440))})),
            "unsupported: stream size 2560x1440 exceeds the decoder limit 1920x1088");

  Sps cropped_away = base_sps();
  // Horizontal crops count in 2-pixel units for 4:2:0, so (100 + 100) × 2 = 400 exceeds 320, and
  // the width comes out 0 instead of wrapping.
  cropped_away.frame_cropping = FrameCropping{100, 100, 0, 0};
  auto zero = make(0, 180);
  EXPECT_EQ(refused(*zero, access_unit({sps_nal(cropped_away)})),
            "stream size: picture 0x192 (coded 320x192) does not match the announced 0x180");
}

TEST_F(VaDecoderTest, PicturesAndTheirBuffers) {
  auto decoder = make();
  sps.max_num_ref_frames = 2;
  pps.pic_init_qp_minus26 = -3;
  // The IDR takes surface 0, and P frame 1 takes surface 1.
  EXPECT_EQ(decode(*decoder, key_unit(sps, pps)), 0u);
  SliceHeader one = p_slice(1);
  one.slice_qp_delta = 4;
  one.disable_deblocking_filter_idc = 2;
  one.slice_alpha_c0_offset_div2 = -1;
  one.slice_beta_offset_div2 = 3;
  one.cabac_init_idc = 2;
  const Bytes one_nal = slice_nal(one, sps, pps);
  EXPECT_EQ(decode(*decoder, access_unit({one_nal})), 1u);
  EXPECT_EQ(va_decoder_last_output(*decoder), 1u);
  ASSERT_EQ(fake.pictures.size(), 2u);
  const FakeVa::Picture& picture = fake.pictures[1];
  const auto ids = decoder->stream->surface_ids;
  EXPECT_EQ(picture.target, ids[1]);
  ASSERT_EQ(picture.buffers.size(), 4u);
  const std::vector<VABufferType> types{VAPictureParameterBufferType, VAIQMatrixBufferType, VASliceParameterBufferType,
                                        VASliceDataBufferType};
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(buffer(picture, i).type, types[i]) << i;
  EXPECT_EQ(buffer(picture, 3).data, one_nal);

  const auto p = picture_params(picture);
  EXPECT_EQ(p.CurrPic.picture_id, ids[1]);
  EXPECT_EQ(p.CurrPic.frame_idx, 1u);
  // Order-count type 2 gives frame 1 a count of 2 × 1 = 2.
  EXPECT_EQ(p.CurrPic.TopFieldOrderCnt, 2);
  // The IDR, frame 0 in surface 0, is the only short-term reference, so the next entry is invalid.
  EXPECT_EQ(p.ReferenceFrames[0].picture_id, ids[0]);
  EXPECT_EQ(p.ReferenceFrames[0].flags, static_cast<std::uint32_t>(VA_PICTURE_H264_SHORT_TERM_REFERENCE));
  EXPECT_EQ(p.ReferenceFrames[1].picture_id, VA_INVALID_SURFACE);
  EXPECT_EQ(p.ReferenceFrames[1].flags, static_cast<std::uint32_t>(VA_PICTURE_H264_INVALID));
  // 320 / 16 - 1 = 19 and 192 / 16 - 1 = 11 macroblocks.
  EXPECT_EQ(p.picture_width_in_mbs_minus1, 19);
  EXPECT_EQ(p.picture_height_in_mbs_minus1, 11);
  EXPECT_EQ(p.num_ref_frames, 2);
  EXPECT_EQ(p.seq_fields.bits.MinLumaBiPredSize8x8, 1u);
  EXPECT_EQ(p.seq_fields.bits.pic_order_cnt_type, 2u);
  EXPECT_EQ(p.pic_init_qp_minus26, -3);
  EXPECT_EQ(p.pic_fields.bits.entropy_coding_mode_flag, 1u);
  EXPECT_EQ(p.pic_fields.bits.deblocking_filter_control_present_flag, 1u);
  EXPECT_EQ(p.pic_fields.bits.reference_pic_flag, 1u);
  EXPECT_EQ(p.frame_num, 1);

  const auto s = slice_params(picture);
  const SliceHeader parsed = *parse_slice_header(one_nal, sps, pps);
  EXPECT_EQ(s.slice_data_size, one_nal.size());
  // The offset counts the 8-bit NAL header byte plus the header bits the parser measured.
  EXPECT_EQ(s.slice_data_bit_offset, parsed.header_bits + 8);
  EXPECT_EQ(s.slice_type, slice_type_p);
  EXPECT_EQ(s.slice_qp_delta, 4);
  EXPECT_EQ(s.cabac_init_idc, 2);
  EXPECT_EQ(s.disable_deblocking_filter_idc, 2);
  EXPECT_EQ(s.slice_alpha_c0_offset_div2, -1);
  EXPECT_EQ(s.slice_beta_offset_div2, 3);
  EXPECT_EQ(s.RefPicList0[0].picture_id, ids[0]);
  EXPECT_EQ(s.RefPicList0[0].frame_idx, 0u);
  // Entry 1 is invalid because only one reference exists.
  EXPECT_EQ(s.RefPicList0[1].picture_id, VA_INVALID_SURFACE);
  EXPECT_EQ(s.RefPicList1[0].flags, static_cast<std::uint32_t>(VA_PICTURE_H264_INVALID));
  EXPECT_EQ(s.luma_weight_l0_flag, 0);

  const auto matrix = as<VAIQMatrixBufferH264>(buffer(picture, 1).data);
  // Without a scaling matrix, all 6 × 16 = 96 entries of the 4x4 lists are a flat 16.
  EXPECT_TRUE(std::all_of(&matrix.ScalingList4x4[0][0], &matrix.ScalingList4x4[0][0] + 96, [](auto v) { return v == 16; }));
}

TEST_F(VaDecoderTest, HeaderWithEmulationPrevention) {
  // 16-bit frame numbers and order counts of 0 put zero bytes into the header.
  // A large QP delta then starts a byte with six zero bits.
  sps = encoder_sps(320, 180);
  pps.pic_init_qp_minus26 = -20;
  SliceHeader idr = idr_slice();
  idr.slice_qp_delta = 32;
  auto decoder = make();
  const Bytes idr_nal = slice_nal(idr, sps, pps);
  const Bytes rbsp_end = {0, 0, 3};
  const auto escape = std::search(idr_nal.begin(), idr_nal.end(), rbsp_end.begin(), rbsp_end.end());
  ASSERT_NE(escape, idr_nal.end());
  const SliceHeader parsed = *parse_slice_header(idr_nal, sps, pps);
  // The escape byte lies inside the header, yet the expected offset stays header_bits + 8, so
  // escape bytes are not added to it.
  ASSERT_LT(static_cast<std::size_t>(escape - idr_nal.begin()) * 8, parsed.header_bits + 8);
  decode(*decoder, access_unit({sps_nal(sps), pps_nal(pps), idr_nal}));
  EXPECT_EQ(slice_params(fake.pictures.back()).slice_data_bit_offset, parsed.header_bits + 8);
}

TEST_F(VaDecoderTest, FrameNumWrapsThroughTheStream) {
  auto decoder = make();
  sps.max_num_ref_frames = 3;
  pps.num_ref_idx_l0_default_active_minus1 = 2;
  decode(*decoder, key_unit(sps, pps));
  // recent holds the frame numbers of the last three references, newest last. Each P list must
  // name them newest first, and fewer than three leave invalid entries.
  std::vector<std::uint32_t> recent{0};
  for (std::uint32_t n = 1; n < 40; ++n) {
    decode(*decoder, access_unit({slice_nal(p_slice(n), sps, pps)}));
    const auto p = picture_params(fake.pictures.back());
    const auto s = slice_params(fake.pictures.back());
    // The count keeps rising as 2n after the frame numbers wrap at 16 and 32.
    EXPECT_EQ(p.CurrPic.TopFieldOrderCnt, static_cast<std::int32_t>(2 * n));
    for (std::size_t i = 0; i < 3; ++i) {
      if (i < recent.size()) {
        EXPECT_EQ(s.RefPicList0[i].frame_idx, recent[recent.size() - 1 - i]) << n << " " << i;
      } else {
        EXPECT_EQ(s.RefPicList0[i].picture_id, VA_INVALID_SURFACE);
      }
    }
    recent.push_back(n % 16);
    if (recent.size() > 3) recent.erase(recent.begin());
  }
}

TEST_F(VaDecoderTest, ModificationsAndMarkingThroughTheStream) {
  auto decoder = make();
  sps.max_num_ref_frames = 3;
  decode(*decoder, key_unit(sps, pps));
  for (std::uint32_t n = 1; n <= 2; ++n) decode(*decoder, access_unit({slice_nal(p_slice(n), sps, pps)}));
  // Frame 3 refers to frame 0 first, then to frame 0 again, then to frame 2.
  SliceHeader three = p_slice(3);
  three.num_ref_idx_active_override_flag = true;
  three.num_ref_idx_l0_active_minus1 = 2;
  // Predicted 3 gives 3 - (2 + 1) = 0, then 0 + (15 + 1) = 16 mod 16 = 0 again, then 0 + (1 + 1) =
  // 2.
  three.ref_pic_list_modification_l0 = {{0, 2}, {1, 15}, {1, 1}};
  three.mmco = std::vector<Mmco>{Mmco{1, 1, 0, 0, 0}};  // unmarks frame 1
  decode(*decoder, access_unit({slice_nal(three, sps, pps)}));
  const auto s = slice_params(fake.pictures.back());
  EXPECT_EQ(s.RefPicList0[0].frame_idx, 0u);
  EXPECT_EQ(s.RefPicList0[1].frame_idx, 0u);
  EXPECT_EQ(s.RefPicList0[2].frame_idx, 2u);
  SliceHeader four = p_slice(4);
  four.num_ref_idx_active_override_flag = true;
  four.num_ref_idx_l0_active_minus1 = 3;
  decode(*decoder, access_unit({slice_nal(four, sps, pps)}));
  std::vector<std::uint32_t> listed;
  const auto after = slice_params(fake.pictures.back());
  for (int i = 0; i < 4 && after.RefPicList0[i].picture_id != VA_INVALID_SURFACE; ++i) listed.push_back(after.RefPicList0[i].frame_idx);
  // Frame 1 stays unmarked, so four active entries still list only frames 3, 2 and 0.
  EXPECT_EQ(listed, (std::vector<std::uint32_t>{3, 2, 0}));

  SliceHeader reset = p_slice(5);
  reset.mmco = std::vector<Mmco>{Mmco{5, 0, 0, 0, 0}};
  // MMCO 5 resets numbering. The next picture is frame 1 with count 2, and its only reference is
  // the reset picture, now frame 0 with count 0.
  decode(*decoder, access_unit({slice_nal(reset, sps, pps)}));
  decode(*decoder, access_unit({slice_nal(p_slice(1), sps, pps)}));
  const auto p = picture_params(fake.pictures.back());
  EXPECT_EQ(p.CurrPic.TopFieldOrderCnt, 2);
  EXPECT_EQ(p.ReferenceFrames[0].frame_idx, 0u);
  EXPECT_EQ(p.ReferenceFrames[0].TopFieldOrderCnt, 0);
  EXPECT_EQ(p.ReferenceFrames[1].picture_id, VA_INVALID_SURFACE);
}

TEST_F(VaDecoderTest, RefusalsThenRecoveryAtTheNextIdr) {
  Sps poc1 = base_sps();
  poc1.pic_order_cnt_type = 1;
  SliceHeader long_term_idr = idr_slice();
  long_term_idr.long_term_reference_flag = true;
  SliceHeader mmco2 = p_slice(1);
  mmco2.mmco = std::vector<Mmco>{Mmco{2, 0, 0, 0, 0}};
  SliceHeader idc2 = p_slice(1);
  idc2.ref_pic_list_modification_l0 = {{2, 0}};
  SliceHeader other_pps = p_slice(1);
  other_pps.pic_parameter_set_id = 1;
  Pps wrong_sps = pps;
  wrong_sps.pic_parameter_set_id = 1;
  wrong_sps.seq_parameter_set_id = 1;
  struct Case {
    const char* name;
    Bytes unit;
    const char* text;
  };
  // The B slice is written element by element as a second slice of a non-reference picture (NAL
  // header 0x01). Its fields are first macroblock 10, slice type 1 (B), PPS 0 and a 4-bit frame
  // number 2, then the direct-spatial, override and both list-modification flags, CABAC init, QP
  // delta and deblocking fields. In the scaling cases, -8 asks for the default matrix, and 5
  // present lists leave a 4x4 list absent.
  const std::vector<Case> cases{
      {"order-count type 1", access_unit({sps_nal(poc1), pps_nal(pps), slice_nal(idr_slice(), poc1, pps)}),
       "bitstream: pic_order_cnt_type 1 is not supported"},
      {"long-term flag", access_unit({slice_nal(long_term_idr, sps, pps)}),
       "bitstream: long-term reference marking is not supported"},
      {"mmco 2", access_unit({slice_nal(mmco2, sps, pps)}), "bitstream: long-term reference marking is not supported"},
      {"idc 2", access_unit({slice_nal(idc2, sps, pps)}), "bitstream: long-term reference lists are not supported"},
      {"missing picture", access_unit({slice_nal([] { auto s = p_slice(1); s.ref_pic_list_modification_l0 = {{0, 4}}; return s; }(), sps, pps)}),
       "bitstream: reference list names a missing picture"},
      {"B slice after a P slice",
       access_unit({slice_nal(p_slice(2), sps, pps),
                    testing::nal_of(0x01, {ue(10), ue(1), ue(0), u(4, 2), u(1, 1), u(1, 0), u(1, 0), u(1, 0), ue(0),
                                           se(0), ue(0), se(0), se(0), u(8, 0xA5)})}),
       "bitstream: B slices are not supported"},
      {"missing PPS", access_unit({slice_nal(other_pps, sps, pps)}), "bitstream: slice names a missing PPS"},
      {"PPS of another SPS", access_unit({pps_nal(wrong_sps)}), "bitstream: PPS refers to an unknown SPS"},
      {"default scaling matrix",
       access_unit({scaling_sps_nal(matrix_elements(-8, 8)), pps_nal(pps), slice_nal(idr_slice(), sps, pps)}),
       "bitstream: default scaling matrices are not supported"},
      {"absent scaling lists",
       access_unit({scaling_sps_nal(matrix_elements(0, 5)), pps_nal(pps), slice_nal(idr_slice(), sps, pps)}),
       "bitstream: scaling matrix with absent lists is not supported"},
  };
  // Each case first builds an IDR and frame 1, is refused, and must then recover with a new IDR
  // (idr_pic_id 1) into surface 0 and a P frame into surface 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = make();
    decode(*decoder, key_unit(sps, pps));
    decode(*decoder, access_unit({slice_nal(p_slice(1), sps, pps)}));
    EXPECT_EQ(refused(*decoder, c.unit), c.text);
    EXPECT_EQ(decode(*decoder, key_unit(sps, pps, 1)), 0u);
    EXPECT_EQ(decode(*decoder, access_unit({slice_nal(p_slice(1), sps, pps)})), 1u);
  }
}

TEST_F(VaDecoderTest, CompleteScalingMatrixIsPassedOn) {
  auto decoder = make();
  // List 0 is 8 + 4 = 12 throughout, lists 1 to 5 are a flat 8, and the two 8x8 lists are absent.
  decode(*decoder, access_unit({scaling_sps_nal(matrix_elements(4, 6)), pps_nal(pps), slice_nal(idr_slice(), sps, pps)}));
  const auto matrix = as<VAIQMatrixBufferH264>(buffer(fake.pictures.back(), 1).data);
  EXPECT_EQ(matrix.ScalingList4x4[0][0], 12);
  EXPECT_EQ(matrix.ScalingList4x4[0][15], 12);
  EXPECT_EQ(matrix.ScalingList4x4[5][7], 8);
  EXPECT_EQ(matrix.ScalingList8x8[0][0], 16);  // unused without transform_8x8_mode_flag
}

TEST_F(VaDecoderTest, PpsByItsId) {
  auto decoder = make();
  Pps cavlc = pps;
  cavlc.pic_parameter_set_id = 1;
  cavlc.entropy_coding_mode_flag = false;
  // Two PPSs with ids 0 and 1 are sent; each slice uses the one its pic_parameter_set_id names,
  // here CABAC for id 0.
  decode(*decoder, access_unit({sps_nal(sps), pps_nal(pps), pps_nal(cavlc), slice_nal(idr_slice(), sps, pps)}));
  EXPECT_EQ(picture_params(fake.pictures.back()).pic_fields.bits.entropy_coding_mode_flag, 1u);
  SliceHeader one = p_slice(1);
  one.pic_parameter_set_id = 1;
  decode(*decoder, access_unit({slice_nal(one, sps, cavlc)}));
  EXPECT_EQ(picture_params(fake.pictures.back()).pic_fields.bits.entropy_coding_mode_flag, 0u);
  // A new SPS forgets every PPS.
  Sps two_refs = sps;
  two_refs.max_num_ref_frames = 2;
  EXPECT_EQ(refused(*decoder, access_unit({sps_nal(two_refs), slice_nal(idr_slice(), two_refs, pps)})),
            "bitstream: slice names a missing PPS");
  // The changed SPS opened a second stream and dropped the last output as well as the PPSs.
  EXPECT_EQ(stream_generation(*decoder), 2u);
  EXPECT_FALSE(va_decoder_last_output(*decoder));
}

TEST_F(VaDecoderTest, FailedRenderEntersNothing) {
  auto decoder = make();
  decode(*decoder, key_unit(sps, pps));
  // A non-reference picture goes to the extra surface, 2.
  EXPECT_EQ(decode(*decoder, access_unit({slice_nal(p_slice(1, 0), sps, pps)})), 2u);
  const DpbState before = decoder->stream->dpb;

  // A reference picture into another surface: the last output stays.
  fake.fail("vaRenderPicture", VA_STATUS_ERROR_OPERATION_FAILED);
  EXPECT_TRUE(refused(*decoder, access_unit({slice_nal(p_slice(2), sps, pps)})).starts_with("vaRenderPicture: "));
  EXPECT_EQ(decoder->stream->dpb.slots, before.slots);
  EXPECT_EQ(decoder->stream->dpb.prev_frame_num, before.prev_frame_num);
  EXPECT_EQ(va_decoder_last_output(*decoder), 2u);

  // A non-reference picture into the surface of the last output: its content is unknown.
  fake.fail("vaEndPicture", VA_STATUS_ERROR_OPERATION_FAILED);
  EXPECT_FALSE(decode_va_access_unit(*decoder, access_unit({slice_nal(p_slice(2, 0), sps, pps)})));
  EXPECT_FALSE(va_decoder_last_output(*decoder));
  EXPECT_EQ(decoder->stream->dpb.prev_frame_num, before.prev_frame_num);

  // The next reference P frame is frame 2 again, goes to surface 1 and refers only to frame 0, so
  // neither failed picture was entered.
  EXPECT_EQ(decode(*decoder, access_unit({slice_nal(p_slice(2), sps, pps)})), 1u);
  EXPECT_EQ(slice_params(fake.pictures.back()).RefPicList0[0].frame_idx, 0u);
}

TEST_F(VaDecoderTest, StreamDropAndLifecycle) {
  {
    auto decoder = make();
    decode(*decoder, key_unit(sps, pps));
    const std::vector<VaSurface>& old = decoder->stream->surfaces;
    // Records the old context and surfaces before a new SPS with two references reopens the
    // stream.
    std::vector<std::string> old_objects{fmt::format("context {}", decoder->stream->context.id())};
    for (const VaSurface& s : old) old_objects.push_back(fmt::format("surface {}", s.id()));
    fake.destroyed.clear();
    Sps bigger = sps;
    bigger.max_num_ref_frames = 2;
    decode(*decoder, key_unit(bigger, pps));
    EXPECT_EQ(stream_generation(*decoder), 2u);
    std::vector<std::string> stream_objects;
    for (const std::string& d : fake.destroyed) {
      // Buffer destructions are left out; the check covers only the stream's context and surfaces.
      if (!d.starts_with("buffer")) stream_objects.push_back(d);
    }
    EXPECT_EQ(stream_objects, old_objects);  // context first, then the surfaces in order
  }
  // Once the decoder is gone, nothing was destroyed twice, nothing is left alive, and the display
  // is terminated.
  EXPECT_TRUE(fake.bad_destroys.empty());
  EXPECT_TRUE(fake.alive().empty()) << fmt::format("{}", fmt::join(fake.alive(), ", "));
  EXPECT_TRUE(fake.terminated);
}

}  // namespace
}  // namespace ovrin::va
