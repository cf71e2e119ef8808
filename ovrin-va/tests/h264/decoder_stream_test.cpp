/*
 * Drives the VA decoder over sample H.264 streams through FakeVa, which records every buffer it is
 * given. Each picture's parameter, slice-parameter and slice-data buffers are checked against
 * ffmpeg's trace_headers reading of the same stream. check_stream walks access units in order. For
 * each picture, it takes the traced PPS and slice-header entries in lockstep with the picture's
 * slices, so both sequences must line up one to one. Further tests rebuild a sample's PPS with
 * complete scaling lists, check the text of refusals and recovery at the next IDR, and, with a
 * real render node, compare read-back NV12 pictures with ffmpeg's software decode.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "ovrin-va/decoder.hpp"
#include "ovrin-va/fake_va.hpp"
#include "ovrin-va/h264/annexb.hpp"
#include "ovrin-va/h264/parser.hpp"
#include "ovrin-va/surface.hpp"
#include "samples.hpp"
#include "syntax.hpp"
#include "trace_fields.hpp"

namespace ovrin::va {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace testing;

// as<T> views a recorded buffer as a VA struct. A size mismatch fails the test, but the copy is
// capped at the smaller size so it never runs past either side; bytes not copied stay zero.
template <class T>
T as(const Bytes& data) {
  T value{};
  EXPECT_EQ(data.size(), sizeof(T));
  std::memcpy(&value, data.data(), std::min(sizeof(T), data.size()));
  return value;
}

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picture size the stream's first SPS announces.
Size visible_size(const Bytes& stream) {
  for (const NalUnit& unit : split_annexb(stream)) {
    if (unit.nal_unit_type != 7) continue;
    const Sps sps = *parse_sps(unit.data);
    const FrameCropping crop = sps.frame_cropping.value_or(FrameCropping{});
    // Crop offsets count two-pixel steps here. For example, 68 map units give 68 * 16 = 1088 rows,
    // and a bottom crop of 4 leaves 1088 - 8 = 1080.
    return Size{(sps.pic_width_in_mbs_minus1 + 1) * 16 - 2 * (crop.frame_crop_left_offset + crop.frame_crop_right_offset),
                (sps.pic_height_in_map_units_minus1 + 1) * 16 - 2 * (crop.frame_crop_top_offset + crop.frame_crop_bottom_offset)};
  }
  // A stream with no SPS gives 0x0.
  return {};
}

// Each traced name maps to every value it took in order, and i picks one occurrence. A missing
// name or occurrence yields the fallback. The callers use sentinels such as -1 or -999 where the
// element must be present, and 0 where an absent element means zero.
std::int64_t value_or(const Fields& f, const std::string& name, std::int64_t fallback, std::size_t i = 0) {
  const auto it = f.find(name);
  return it == f.end() || it->second.size() <= i ? fallback : it->second[i];
}

// Every picture of a sample through the fake: the slice parameters as ffmpeg's
// trace_headers reads the same slices, the slice data as the NAL units, reference list 0
// without modifications starting at the previous reference, rising order counts.
void check_stream(const std::string& name) {
  SCOPED_TRACE(name);
  const Bytes stream = read_file(sample(name));
  const Size size = visible_size(stream);
  std::vector<TraceUnit> traced = trace_headers(sample(name));
  // Only slice headers and PPSs are kept, in stream order. The loop below consumes them one slice
  // at a time, with PPS entries updating the current PPS fields.
  std::erase_if(traced, [](const TraceUnit& u) { return u.title != "Slice Header" && u.title != "Picture Parameter Set"; });

  FakeVa fake;
  auto display = open_va_display("/dev/null", fake.api());
  ASSERT_TRUE(display);
  auto decoder = new_va_decoder(*display, *query_va_caps(**display), size.width, size.height);
  ASSERT_TRUE(decoder) << decoder.error().text();

  std::size_t next_trace = 0;
  Fields pps;
  // This records the surface and frame_num of the most recent reference picture. It is the entry a
  // P slice without list modifications must find first in RefPicList0.
  std::optional<std::pair<VASurfaceID, std::uint32_t>> previous_reference;
  // Starting at -1, and going back to -1 at each IDR, lets the first picture of each IDR period
  // have order count 0 while every later one must be strictly higher.
  std::int32_t previous_poc = -1;
  std::size_t pictures = 0;
  std::size_t weighted_slices = 0;
  for (const Bytes& unit : access_units(stream)) {
    auto index = decode_va_access_unit(*decoder, unit);
    ASSERT_TRUE(index) << index.error().text();
    // An empty result means the unit completed no picture; there is then nothing in fake.pictures
    // to check.
    if (!index->has_value()) continue;
    ++pictures;
    const FakeVa::Picture& picture = fake.pictures.back();
    // The buffer layout checked here is: [0] the picture parameters, [1] the IQ matrix, then one
    // parameter buffer and one data buffer per slice. That gives 2 + 2 * slices buffers in all.
    const auto p = as<VAPictureParameterBufferH264>(fake.buffers.at(picture.buffers[0]).data);
    std::vector<NalUnit> slices;
    for (const NalUnit& nal : split_annexb(unit)) {
      if (nal.nal_unit_type == 1 || nal.nal_unit_type == 5) slices.push_back(nal);
    }
    ASSERT_EQ(picture.buffers.size(), 2 + 2 * slices.size());
    const bool idr = slices[0].nal_unit_type == 5;
    if (idr) previous_poc = -1;
    EXPECT_GT(p.CurrPic.TopFieldOrderCnt, previous_poc) << pictures;
    previous_poc = p.CurrPic.TopFieldOrderCnt;

    for (std::size_t i = 0; i < slices.size(); ++i) {
      SCOPED_TRACE(fmt::format("picture {} slice {}", pictures, i));
      // PPS entries come just before the slices that use them, so the latest one supplies
      // num_ref_idx_l0_default_active_minus1 when a slice does not override it.
      while (next_trace < traced.size() && traced[next_trace].title == "Picture Parameter Set") {
        pps = fields_of(traced[next_trace++]);
      }
      // Running out of traced headers means the decoder submitted a slice ffmpeg did not see.
      ASSERT_LT(next_trace, traced.size());
      const TraceUnit& trace = traced[next_trace++];
      const Fields f = fields_of(trace);
      const auto s = as<VASliceParameterBufferH264>(fake.buffers.at(picture.buffers[2 + 2 * i]).data);
      const Bytes& data = fake.buffers.at(picture.buffers[3 + 2 * i]).data;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), slices[i].data.begin(), slices[i].data.end()));
      EXPECT_EQ(s.slice_data_size, slices[i].data.size());
      // The slice data handed to the driver starts at the NAL header byte, so the bit offset is
      // the traced header length plus those 8 bits.
      EXPECT_EQ(s.slice_data_bit_offset, traced_header_bits(trace) + 8);
      EXPECT_EQ(s.first_mb_in_slice, value_or(f, "first_mb_in_slice", -1));
      EXPECT_EQ(s.slice_type, value_or(f, "slice_type", -1));
      EXPECT_EQ(s.num_ref_idx_l0_active_minus1,
                value_or(f, "num_ref_idx_l0_active_minus1", value_or(pps, "num_ref_idx_l0_default_active_minus1", -1)));
      EXPECT_EQ(s.cabac_init_idc, value_or(f, "cabac_init_idc", 0));
      EXPECT_EQ(s.slice_qp_delta, value_or(f, "slice_qp_delta", -100));
      EXPECT_EQ(s.disable_deblocking_filter_idc, value_or(f, "disable_deblocking_filter_idc", 0));
      EXPECT_EQ(s.slice_alpha_c0_offset_div2, value_or(f, "slice_alpha_c0_offset_div2", 0));
      EXPECT_EQ(s.slice_beta_offset_div2, value_or(f, "slice_beta_offset_div2", 0));
      EXPECT_EQ(p.frame_num, value_or(f, "frame_num", -1));
      EXPECT_EQ(p.CurrPic.frame_idx, value_or(f, "frame_num", -1));
      if (f.contains("pic_order_cnt_lsb")) {
        // Only the low bits of the order count are transmitted. With
        // log2_max_pic_order_cnt_lsb_minus4 = 2, the modulus is 64, so an order count of 70 must
        // match a traced lsb of 6.
        const std::int64_t max_lsb = std::int64_t{1} << (p.seq_fields.bits.log2_max_pic_order_cnt_lsb_minus4 + 4);
        EXPECT_EQ(p.CurrPic.TopFieldOrderCnt % max_lsb, value_or(f, "pic_order_cnt_lsb", -1));
      }
      // For a reference whose weight flag is off, the expected values are the implied weight 1 <<
      // denom and offset 0. A luma denominator of 5 therefore expects 32. The two chroma entries
      // are Cb and Cr.
      if (f.contains("luma_log2_weight_denom")) {
        ++weighted_slices;
        const auto luma_denom = value_or(f, "luma_log2_weight_denom", -1);
        const auto chroma_denom = value_or(f, "chroma_log2_weight_denom", -1);
        EXPECT_EQ(s.luma_log2_weight_denom, luma_denom);
        EXPECT_EQ(s.chroma_log2_weight_denom, chroma_denom);
        // The table has num_ref_idx_l0_active_minus1 + 1 entries, so r runs up to and including
        // that value.
        for (std::size_t r = 0; r <= s.num_ref_idx_l0_active_minus1; ++r) {
          if (value_or(f, fmt::format("luma_weight_l0_flag[{}]", r), 0) != 0) {
            EXPECT_EQ(s.luma_weight_l0[r], value_or(f, fmt::format("luma_weight_l0[{}]", r), -999));
            EXPECT_EQ(s.luma_offset_l0[r], value_or(f, fmt::format("luma_offset_l0[{}]", r), -999));
          } else {
            EXPECT_EQ(s.luma_weight_l0[r], 1 << luma_denom);
            EXPECT_EQ(s.luma_offset_l0[r], 0);
          }
          const bool chroma = value_or(f, fmt::format("chroma_weight_l0_flag[{}]", r), 0) != 0;
          for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_EQ(s.chroma_weight_l0[r][c],
                      chroma ? value_or(f, fmt::format("chroma_weight_l0[{}][{}]", r, c), -999) : 1 << chroma_denom);
            EXPECT_EQ(s.chroma_offset_l0[r][c], chroma ? value_or(f, fmt::format("chroma_offset_l0[{}][{}]", r, c), -999) : 0);
          }
        }
      }
      // The assertion also demands that a reference picture came before any such P slice.
      if (s.slice_type == slice_type_p && value_or(f, "ref_pic_list_modification_flag_l0", 0) == 0) {
        ASSERT_TRUE(previous_reference);
        EXPECT_EQ(s.RefPicList0[0].picture_id, previous_reference->first);
        EXPECT_EQ(s.RefPicList0[0].frame_idx, previous_reference->second);
      }
    }
    // The reference is updated only after all of the picture's slices are checked, so those slices
    // are compared against the one before.
    if (p.pic_fields.bits.reference_pic_flag != 0) previous_reference = std::pair{picture.target, std::uint32_t{p.frame_num}};
  }
  // Every traced slice must have been matched, and the picture count must equal ffmpeg's frame
  // count for the sample.
  EXPECT_EQ(next_trace, traced.size());
  EXPECT_EQ(pictures, frame_md5s(sample(name)).size());
  // Sample "e" must actually contain weighted slices, or the weight checks above would not have
  // run.
  if (name == "e") {
    EXPECT_GT(weighted_slices, 0u);
  }
}

TEST(VaDecoderStreams, X264OneReference) { check_stream("a"); }
TEST(VaDecoderStreams, X264FourSlices) { check_stream("d"); }
TEST(VaDecoderStreams, X264ThreeReferencesWeighted) { check_stream("e"); }
TEST(VaDecoderStreams, OpenH264) {
  check_stream("openh264_1366x768");
  check_stream("openh264_1920x1080");
}

// The PPS again with every scaling list it uses written out: a list the encoder left out
// (falling back to the one before it) is sent with that list's values.
Bytes explicit_scaling_pps(std::span<const std::uint8_t> nal, const Sps& sps) {
  // The PPS elements are written back in the order they are parsed. num_slice_groups_minus1 is
  // written as 0, and pic_scaling_matrix_present_flag is forced to 1, followed by every list with
  // its flag set. Only a PPS that carries a matrix is accepted.
  const Pps pps = *parse_pps(nal, &sps);
  if (!pps.pic_scaling_lists) throw std::runtime_error("the PPS carries no matrix");
  const ScalingLists& lists = *pps.pic_scaling_lists;
  std::vector<El> e{ue(pps.pic_parameter_set_id), ue(pps.seq_parameter_set_id), u(1, pps.entropy_coding_mode_flag),
                    u(1, pps.bottom_field_pic_order_in_frame_present_flag), ue(0),
                    ue(pps.num_ref_idx_l0_default_active_minus1), ue(pps.num_ref_idx_l1_default_active_minus1),
                    u(1, pps.weighted_pred_flag), u(2, pps.weighted_bipred_idc), se(pps.pic_init_qp_minus26),
                    se(pps.pic_init_qs_minus26), se(pps.chroma_qp_index_offset),
                    u(1, pps.deblocking_filter_control_present_flag), u(1, pps.constrained_intra_pred_flag),
                    u(1, pps.redundant_pic_cnt_present_flag), u(1, pps.transform_8x8_mode_flag), u(1, 1)};
  // Six 4x4 lists, plus two 8x8 lists when transform_8x8_mode_flag is set.
  const int count = pps.transform_8x8_mode_flag ? 8 : 6;
  std::vector<std::uint8_t> previous;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> list = i < 6 ? std::vector<std::uint8_t>(lists.list_4x4[i].begin(), lists.list_4x4[i].end())
                                           : std::vector<std::uint8_t>(lists.list_8x8[i - 6].begin(), lists.list_8x8[i - 6].end());
    if ((lists.present >> i & 1) == 0) {
      // The previous list is used only where it is the fall-back; lists 0, 3, 6 and 7 fall back
      // elsewhere, so their absence is refused.
      if (i == 0 || i == 3 || i >= 6) throw std::runtime_error("a list without a list before it is absent");
      list = previous;
    }
    e.push_back(u(1, 1));
    // Deltas start from 8 and wrap into -128..127, matching the modulo-256 sum a reader forms. For
    // example, going from 8 to 255 is 247, which is sent as -9.
    int last = 8;
    for (const std::uint8_t entry : list) {
      int delta = entry - last;
      if (delta > 127) delta -= 256;
      if (delta < -128) delta += 256;
      e.push_back(se(delta));
      last = entry;
    }
    previous = list;
  }
  e.push_back(se(pps.second_chroma_qp_index_offset));
  // The original header byte is kept, so the rewritten unit has the same type and nal_ref_idc.
  return nal_of(nal[0], e);
}

// The x264 sample with custom matrices, its PPS rewritten with complete lists.
std::filesystem::path complete_matrix_sample() {
  // The rewritten file is cached in the sample directory and built only once.
  const auto path = sample_dir() / "g_complete.h264";
  if (std::filesystem::exists(path)) return path;
  const Bytes stream = read_file(sample("g"));
  Bytes out;
  std::optional<Sps> sps;
  for (const NalUnit& unit : split_annexb(stream)) {
    if (unit.nal_unit_type == 7) sps = *parse_sps(unit.data);
    // Each PPS is rebuilt against the latest SPS seen before it. Every unit, rewritten or not, is
    // given a four-byte start code.
    const Bytes nal = unit.nal_unit_type == 8 ? explicit_scaling_pps(unit.data, *sps) : Bytes(unit.data.begin(), unit.data.end());
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  // Writing to a file named by the process id and then renaming means no process can read a
  // half-written g_complete.h264.
  const auto scratch = sample_dir() / fmt::format("g_complete.{}", ::getpid());
  write_file(scratch, out);
  std::filesystem::rename(scratch, path);
  return path;
}

// x264 leaves out lists that repeat the one before; with them written out, the matrix
// reaches the driver list by list as transmitted.
TEST(VaDecoderStreams, ScalingMatrices) {
  // The original sample is expected to be refused unit by unit. Its rewrite must decode all ten
  // pictures and send each list to the driver exactly as the parsed PPS holds it.
  const auto complete = complete_matrix_sample();
  EXPECT_EQ(frame_md5s(complete), frame_md5s(sample("g")));  // the rewrite changes no picture
  for (const auto& [path, refused] : {std::pair{sample("g"), true}, std::pair{complete, false}}) {
    SCOPED_TRACE(path.string());
    FakeVa fake;
    auto display = open_va_display("/dev/null", fake.api());
    auto decoder = new_va_decoder(*display, *query_va_caps(**display), 320, 184);
    std::size_t pictures = 0;
    for (const Bytes& unit : access_units(read_file(path))) {
      auto index = decode_va_access_unit(*decoder, unit);
      if (refused) {
        ASSERT_FALSE(index);
        EXPECT_EQ(index.error().text(), "bitstream: scaling matrix with absent lists is not supported");
        continue;
      }
      ASSERT_TRUE(index) << index.error().text();
      if (!index->has_value()) continue;
      ++pictures;
      const auto matrix = as<VAIQMatrixBufferH264>(fake.buffers.at(fake.pictures.back().buffers[1]).data);
      // The lists come from the decoder's stored PPS with id 0, which is the one the sample uses.
      const ScalingLists& lists = *decoder->stream->pps.at(0).pps.pic_scaling_lists;
      for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(std::equal(lists.list_4x4[i].begin(), lists.list_4x4[i].end(), matrix.ScalingList4x4[i])) << i;
      }
      EXPECT_EQ(matrix.ScalingList4x4[1][0], 6);  // the intra luma list, written out again for Cb
      EXPECT_EQ(matrix.ScalingList4x4[5][15], 24);
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::equal(lists.list_8x8[i].begin(), lists.list_8x8[i].end(), matrix.ScalingList8x8[i])) << i;
      }
    }
    if (!refused) {
      EXPECT_EQ(pictures, 10u);
    }
  }
}

// Streams the decoder refuses: the first refusal names the reason (pictures after it may
// then miss their references), and the next IDR with its parameter sets decodes again.
TEST(VaDecoderStreams, RefusedStreams) {
  struct Case {
    std::string sample;
    std::string text;
  };
  const std::vector<Case> cases{
      {"f", "bitstream: B slices are not supported"},
      {"c", "bitstream: scaling matrix with absent lists is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const Bytes stream = read_file(sample(c.sample));
    FakeVa fake;
    auto display = open_va_display("/dev/null", fake.api());
    const Size size = visible_size(stream);
    auto decoder = new_va_decoder(*display, *query_va_caps(**display), size.width, size.height);
    ASSERT_TRUE(decoder);
    std::optional<std::string> first_refusal;
    for (const Bytes& unit : access_units(stream)) {
      auto index = decode_va_access_unit(*decoder, unit);
      // Only the first error is kept; later units may fail for other reasons once a picture is
      // missing.
      if (!index && !first_refusal) first_refusal = index.error().text();
    }
    EXPECT_EQ(first_refusal, c.text);
  }
  // The B stream's IDR pictures still decode after each refusal.
  const Bytes stream = read_file(sample("f"));
  FakeVa fake;
  auto display = open_va_display("/dev/null", fake.api());
  auto decoder = new_va_decoder(*display, *query_va_caps(**display), 320, 184);
  std::size_t idrs = 0;
  for (const Bytes& unit : access_units(stream)) {
    const std::vector<NalUnit> nals = split_annexb(unit);
    // A unit is counted as an IDR if any of its NAL units has type 5.
    const bool idr = std::any_of(nals.begin(), nals.end(), [](const NalUnit& n) { return n.nal_unit_type == 5; });
    auto index = decode_va_access_unit(*decoder, unit);
    if (idr) {
      ++idrs;
      EXPECT_TRUE(index && index->has_value());
    }
  }
  // Requiring two or more IDRs makes the loop check decoding past the stream's first IDR.
  EXPECT_GE(idrs, 2u);
}

// On a machine with a VA-API H.264 decoder: every picture of the samples read back and
// compared with ffmpeg's software decode, which must be identical.
TEST(VaHardwareDecode, MatchesSoftwareDecode) {
  const char* node = std::getenv("OVRIN_TEST_RENDER_NODE");
  // The test runs only when OVRIN_TEST_RENDER_NODE names a device, and it is skipped when that
  // device cannot decode.
  if (node == nullptr || *node == '\0') GTEST_SKIP() << "no render node; set OVRIN_TEST_RENDER_NODE";
  auto display = open_va_display(node);
  ASSERT_TRUE(display) << display.error().text();
  auto caps = query_va_caps(**display);
  ASSERT_TRUE(caps) << caps.error().text();
  if (auto ok = can_decode(*caps); !ok) GTEST_SKIP() << ok.error().text();
  // The complete matrix settles the order the driver takes its lists in.
  for (const auto& path : {sample("a"), sample("d"), sample("e"), sample("openh264_1366x768"),
                           sample("openh264_1920x1080"), complete_matrix_sample()}) {
    SCOPED_TRACE(path.string());
    const Bytes stream = read_file(path);
    const Size size = visible_size(stream);
    const Bytes expected = decode_nv12_with_ffmpeg(path);
    const std::size_t luma = std::size_t{size.width} * size.height;
    // An NV12 frame is a full luma plane plus interleaved chroma at half height. For 320x184, that
    // is 58880 + 29440 = 88320 bytes.
    const std::size_t frame = luma + luma / 2;
    auto decoder = new_va_decoder(*display, *caps, size.width, size.height);
    ASSERT_TRUE(decoder) << decoder.error().text();
    std::size_t pictures = 0;
    for (const Bytes& unit : access_units(stream)) {
      auto index = decode_va_access_unit(*decoder, unit);
      ASSERT_TRUE(index) << index.error().text();
      if (!index->has_value()) continue;
      const VaSurface& surface = va_decoder_surfaces(*decoder)[**index];
      ASSERT_TRUE(sync_va_surface(surface));
      auto planes = read_back_va_surface(surface);
      ASSERT_TRUE(planes) << planes.error().text();
      ASSERT_GE(expected.size(), (pictures + 1) * frame);
      const std::uint8_t* want = expected.data() + pictures * frame;
      std::size_t differing = 0;
      // Rows are compared one at a time because the read-back planes use planes->width as their
      // row stride, which may be wider than the visible width. The count is of differing rows, not
      // bytes.
      for (std::uint32_t y = 0; y < size.height; ++y) {
        differing += std::memcmp(planes->luma.data() + std::size_t{y} * planes->width, want + std::size_t{y} * size.width,
                                 size.width) != 0;
      }
      for (std::uint32_t y = 0; y < size.height / 2; ++y) {
        differing += std::memcmp(planes->chroma.data() + std::size_t{y} * planes->width, want + luma + std::size_t{y} * size.width,
                                 size.width) != 0;
      }
      EXPECT_EQ(differing, 0u) << "picture " << pictures;
      ++pictures;
    }
    // The ffmpeg output must hold exactly as many frames as were decoded.
    EXPECT_EQ(pictures * frame, expected.size());
  }
}

}  // namespace
}  // namespace ovrin::va
