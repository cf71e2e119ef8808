/*
 * Exercises the VA-API H.264 encoder against a scripted fake driver: creation and its refusals,
 * the buffers each picture submits, IDR and P picture bookkeeping, rate changes, coded output
 * assembly, and cleanup on failure and drop. The fixture owns one FakeVa whose records of configs,
 * surfaces, contexts, buffers, pictures and calls the tests read back after driving the encoder.
 * Each submitted buffer is found again by its type plus a sub-kind taken from the misc type or the
 * preceding packed-header parameter. Submitting and then reading is the order every encoded
 * picture goes through.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ovrin-va/encoder.hpp"
#include "ovrin-va/fake_va.hpp"
#include "ovrin-va/h264/annexb.hpp"
#include "ovrin-va/h264/parser.hpp"
#include "va_test_support.hpp"

namespace ovrin::va {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reinterprets bytes at offset as a T; the copy is bounded by what remains, so a short buffer
// records a test failure and leaves the rest of the value zeroed instead of reading past the end.
template <class T>
T as(const Bytes& data, std::size_t offset = 0) {
  T value{};
  EXPECT_GE(data.size(), offset + sizeof(T));
  std::memcpy(&value, data.data() + offset, std::min(sizeof(T), data.size() - offset));
  return value;
}

// A buffer the fake received, as (type, misc or packed type) for order checks.
struct Kind {
  // Raw VA buffer type as the fake stored it.
  VABufferType type;
  // Misc parameter type for misc buffers, packed header type for both packed parameter and packed
  // data buffers, 0 for every other buffer.
  std::uint32_t sub = 0;
  friend bool operator==(const Kind&, const Kind&) = default;
};

class VaEncoderTest : public ::testing::Test {
 protected:
  // Builds an encoder on a fake display opened at /dev/null; passing caps replaces the queried
  // capabilities, so a test can remove entrypoints or maxima the fake would otherwise report.
  Result<VaEncoder> make(EncoderConfig config, const Caps* caps = nullptr) {
    auto display = open_va_display("/dev/null", fake.api());
    if (!display) return tl::unexpected(display.error());
    const Caps queried = *query_va_caps(**display);
    return new_va_encoder(*display, caps ? *caps : queried, config);
  }
  // 1080p at 8 Mbit/s, 60 fps and a 100 ms VBV, the reference configuration for most tests.
  Result<VaEncoder> make_1080p_result() { return make(EncoderConfig{1920, 1080, 8'000'000, 60, 100}); }
  VaEncoder make_1080p() { return *make_1080p_result(); }

  // Lists a picture's buffers in submission order; a packed data buffer carries no type of its
  // own, so it takes the one remembered from the parameter buffer just before it.
  std::vector<Kind> kinds(const FakeVa::Picture& picture) {
    std::vector<Kind> out;
    std::uint32_t packed_type = 0;
    for (const VABufferID id : picture.buffers) {
      const FakeVa::Buffer& b = fake.buffers.at(id);
      std::uint32_t sub = 0;
      // A misc parameter buffer begins with its 32-bit misc type; the payload follows at offset 4,
      // which is why tests read misc structs with offset 4.
      if (b.type == VAEncMiscParameterBufferType) sub = as<std::uint32_t>(b.data);
      if (b.type == VAEncPackedHeaderParameterBufferType) packed_type = sub = as<VAEncPackedHeaderParameterBuffer>(b.data).type;
      if (b.type == VAEncPackedHeaderDataBufferType) sub = packed_type;
      out.push_back(Kind{b.type, sub});
    }
    return out;
  }
  // Finds the first buffer in the picture matching type and sub-kind, tracking packed header types
  // the same way kinds does; throws when absent so a missing buffer fails the test loudly.
  const FakeVa::Buffer& buffer_of(const FakeVa::Picture& picture, VABufferType type, std::uint32_t sub = 0) {
    std::uint32_t packed_type = 0;
    for (const VABufferID id : picture.buffers) {
      const FakeVa::Buffer& b = fake.buffers.at(id);
      if (b.type == VAEncPackedHeaderParameterBufferType) packed_type = as<VAEncPackedHeaderParameterBuffer>(b.data).type;
      const std::uint32_t this_sub = b.type == VAEncMiscParameterBufferType ? as<std::uint32_t>(b.data)
                                     : b.type == VAEncPackedHeaderParameterBufferType || b.type == VAEncPackedHeaderDataBufferType
                                         ? packed_type
                                         : 0;
      if (b.type == type && this_sub == sub) return b;
    }
    throw std::runtime_error("no such buffer");
  }
  // Submits and reads one picture.
  void encode(VaEncoder& encoder, bool force = false) {
    // force asks for an IDR regardless of position in the stream.
    auto pending = submit_va_encode(encoder, force);
    ASSERT_TRUE(pending) << pending.error().text();
    auto coded = read_va_coded(encoder, std::move(*pending));
    ASSERT_TRUE(coded) << coded.error().text();
  }

  // Shared by every helper above; each test gets a fresh fake with no objects and no scheduled
  // failures.
  FakeVa fake;
};

// Sizes are rounded up to macroblocks before the maximum check: 4100 becomes 4112, which exceeds
// 4096, while odd and zero sizes are refused before that.
TEST_F(VaEncoderTest, Refusals) {
  struct Case {
    EncoderConfig config;
    const char* error;
  };
  const Case cases[] = {
      {{4100, 2160, 1, 60, 100}, "unsupported: 4112x2160 exceeds the encoder maximum 4096x4096"},
      {{1365, 768, 1, 60, 100}, "unsupported: 1365x768 is not an even, non-zero size"},
      {{0, 768, 1, 60, 100}, "unsupported: 0x768 is not an even, non-zero size"},
  };
  for (const Case& c : cases) EXPECT_EQ(make(c.config).error().text(), c.error);
  Caps no_encoder;
  no_encoder.decode = true;
  EXPECT_EQ(make({64, 64, 1, 60, 100}, &no_encoder).error().text(), "unsupported: no H.264 High encode entrypoint");
  // A driver reporting a maximum of 0 is treated as reporting none, so 4096x2304 is accepted
  // instead of refused.
  Caps unreported = *query_va_caps(**open_va_display("/dev/null", fake.api()));
  unreported.max_width = unreported.max_height = 0;
  EXPECT_TRUE(make({4096, 2304, 1, 60, 100}, &unreported)) << "4096 where the driver reports no maximum";
}

TEST_F(VaEncoderTest, Golden1080pCreation) {
  const VaEncoder encoder = make_1080p();
  // Three config attributes are passed in order: the render target format, the rate-control mode,
  // then a third value.
  const FakeVa::Config& config = fake.configs.at(encoder.config.id());
  EXPECT_EQ(config.profile, VAProfileH264High);
  EXPECT_EQ(config.entrypoint, VAEntrypointEncSlice);
  ASSERT_EQ(config.attributes.size(), 3u);
  EXPECT_EQ(config.attributes[0].value, static_cast<std::uint32_t>(VA_RT_FORMAT_YUV420));
  EXPECT_EQ(config.attributes[1].value, static_cast<std::uint32_t>(VA_RC_CBR));
  EXPECT_EQ(config.attributes[2].value, 7u);
  EXPECT_EQ(fake.surfaces.at(encoder.input.id()).width, 1920u);
  // Height 1080 is padded to the 16-line macroblock grid: 68 macroblocks give 1088.
  EXPECT_EQ(fake.surfaces.at(encoder.input.id()).height, 1088u);
  // The context targets the input surface plus the two reference surfaces, in that order.
  EXPECT_EQ(fake.contexts.at(encoder.context.id()).targets,
            (std::vector<VASurfaceID>{encoder.input.id(), encoder.refs[0].id(), encoder.refs[1].id()}));
  // 1920 * 1088 * 2 = 4177920 bytes of coded buffer.
  EXPECT_EQ(fake.buffers.at(encoder.coded_data.id()).size, 4177920u);
  EXPECT_EQ(encoder.sps.pic_width_in_mbs_minus1 + 1, 120u);
  EXPECT_EQ(encoder.sps.pic_height_in_map_units_minus1 + 1, 68u);
  // H.264 crops 4:2:0 in 2-line units, so the 8 padded lines give a bottom offset of (1088 - 1080)
  // / 2 = 4.
  EXPECT_EQ(encoder.sps.frame_cropping, (FrameCropping{0, 0, 0, 4}));
}

TEST_F(VaEncoderTest, SizesAndVendors) {
  // 640x360 would give 640 * 368 * 2 = 471040, yet the expected size is 1048576, so small pictures
  // get a larger minimum.
  EXPECT_EQ(fake.buffers.at(make({640, 360, 1, 30, 100})->coded_data.id()).size, 1048576u);
  // 1366 pads to 1376 (86 macroblocks), giving a right crop of (1376 - 1366) / 2 = 5.
  EXPECT_EQ(make({1366, 768, 1, 30, 100})->sps.frame_cropping, (FrameCropping{0, 5, 0, 0}));

  // With this vendor string the encoder picks VBR and logs the choice.
  fake.vendor = "Intel i965 driver for Intel(R) Haswell Desktop - 2.4.1";
  std::string log;
  std::optional<Result<VaEncoder>> made;
  log = testing::capture_log("ovrin_va::encoder=info", [&] { made.emplace(make({640, 360, 1'000'000, 30, 100})); });
  ASSERT_TRUE(*made);
  VaEncoder& haswell = **made;
  EXPECT_EQ(haswell.rc_mode, static_cast<std::uint32_t>(VA_RC_VBR));
  EXPECT_NE(log.find("va-api encoder rate control mode=VBR"), std::string::npos) << log;
  encode(haswell);
  const auto rc = as<VAEncMiscParameterRateControl>(
      buffer_of(fake.pictures.back(), VAEncMiscParameterBufferType, VAEncMiscParameterTypeRateControl).data, 4);
  // Under VBR the rate-control buffer carries an initial QP of 18 and leaves bit stuffing enabled,
  // unlike the CBR default.
  EXPECT_EQ(rc.initial_qp, 18u);
  EXPECT_EQ(rc.rc_flags.bits.disable_bit_stuffing, 0u);

  // The fake now offers only CBR, so even with the same vendor string creation falls back to CBR.
  fake.attributes[{VAEntrypointEncSlice, VAConfigAttribRateControl}] = VA_RC_CBR;
  EXPECT_EQ(make({640, 360, 1, 30, 100})->rc_mode, static_cast<std::uint32_t>(VA_RC_CBR)) << "no VBR offered";
}

TEST_F(VaEncoderTest, FirstPictureIsAnIdrWithEveryBuffer) {
  VaEncoder encoder = make_1080p();
  encode(encoder);
  const FakeVa::Picture& idr = fake.pictures.back();
  EXPECT_EQ(idr.target, encoder.input.id());
  // An IDR carries the sequence parameters, three rate-control misc buffers, packed SPS, PPS and
  // slice headers, the picture parameters and the slice parameters, twelve buffers in this order.
  EXPECT_EQ(kinds(idr), (std::vector<Kind>{
                            {VAEncSequenceParameterBufferType},
                            {VAEncMiscParameterBufferType, VAEncMiscParameterTypeRateControl},
                            {VAEncMiscParameterBufferType, VAEncMiscParameterTypeFrameRate},
                            {VAEncMiscParameterBufferType, VAEncMiscParameterTypeHRD},
                            {VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderSequence},
                            {VAEncPackedHeaderDataBufferType, VAEncPackedHeaderSequence},
                            {VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderPicture},
                            {VAEncPackedHeaderDataBufferType, VAEncPackedHeaderPicture},
                            {VAEncPictureParameterBufferType},
                            {VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderSlice},
                            {VAEncPackedHeaderDataBufferType, VAEncPackedHeaderSlice},
                            {VAEncSliceParameterBufferType},
                        }));
  const auto seq = as<VAEncSequenceParameterBufferH264>(buffer_of(idr, VAEncSequenceParameterBufferType).data);
  EXPECT_EQ(seq.bits_per_second, 8'000'000u);
  EXPECT_EQ(seq.picture_width_in_mbs, 120);
  EXPECT_EQ(seq.picture_height_in_mbs, 68);
  EXPECT_EQ(seq.frame_crop_bottom_offset, 4u);
  // 12 + 4 = 16 bits of frame_num, so frame_num counts up to 65535 before wrapping.
  EXPECT_EQ(seq.seq_fields.bits.log2_max_frame_num_minus4, 12u);
  const auto hrd = as<VAEncMiscParameterHRD>(buffer_of(idr, VAEncMiscParameterBufferType, VAEncMiscParameterTypeHRD).data, 4);
  // VBV size is bitrate * vbv_ms / 1000: 8000000 * 100 / 1000 = 800000 bits, starting half full at
  // 400000.
  EXPECT_EQ(hrd.buffer_size, 800000u);
  EXPECT_EQ(hrd.initial_buffer_fullness, 400000u);
  const auto rate = as<VAEncMiscParameterFrameRate>(
      buffer_of(idr, VAEncMiscParameterBufferType, VAEncMiscParameterTypeFrameRate).data, 4);
  // Frame rate is packed as numerator in the low 16 bits and denominator in the high 16 bits:
  // 60/1.
  EXPECT_EQ(rate.framerate, 60u | 1u << 16);
  const auto rc = as<VAEncMiscParameterRateControl>(
      buffer_of(idr, VAEncMiscParameterBufferType, VAEncMiscParameterTypeRateControl).data, 4);
  EXPECT_EQ(rc.window_size, 100u);
  EXPECT_EQ(rc.target_percentage, 100u);
  EXPECT_EQ(rc.rc_flags.bits.disable_frame_skip, 1u);
  EXPECT_EQ(rc.rc_flags.bits.disable_bit_stuffing, 1u);

  const auto sps_header = as<VAEncPackedHeaderParameterBuffer>(
      buffer_of(idr, VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderSequence).data);
  // Packed header lengths are given in bits.
  EXPECT_EQ(sps_header.bit_length, encoder.packed_sps.size() * 8);
  EXPECT_EQ(buffer_of(idr, VAEncPackedHeaderDataBufferType, VAEncPackedHeaderSequence).data, encoder.packed_sps);

  const Bytes& slice_data = buffer_of(idr, VAEncPackedHeaderDataBufferType, VAEncPackedHeaderSlice).data;
  const auto slice_header_param = as<VAEncPackedHeaderParameterBuffer>(
      buffer_of(idr, VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderSlice).data);
  // The packed slice header begins with a 4-byte start code, which the parser does not accept, so
  // it is skipped.
  auto parsed = parse_slice_header(std::span(slice_data).subspan(4), encoder.sps, encoder.pps);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // 32 bits of start code plus 8 bits of NAL header precede the parsed header bits, hence 40.
  EXPECT_EQ(slice_header_param.bit_length, 40 + parsed->header_bits);
  // NAL unit type 5 is an IDR slice in H.264.
  EXPECT_EQ(parsed->nal_unit_type, 5);
  EXPECT_EQ(parsed->idr_pic_id, 0u);

  const auto pic = as<VAEncPictureParameterBufferH264>(buffer_of(idr, VAEncPictureParameterBufferType).data);
  // The first picture reconstructs into reference slot 0 and references nothing.
  EXPECT_EQ(pic.CurrPic.picture_id, encoder.refs[0].id());
  EXPECT_EQ(pic.ReferenceFrames[0].picture_id, VA_INVALID_SURFACE);
  EXPECT_EQ(pic.ReferenceFrames[0].flags, static_cast<std::uint32_t>(VA_PICTURE_H264_INVALID));
  EXPECT_EQ(pic.coded_buf, encoder.coded_data.id());
  EXPECT_EQ(pic.pic_init_qp, 26);
  EXPECT_EQ(pic.pic_fields.bits.idr_pic_flag, 1u);
  EXPECT_EQ(pic.pic_fields.bits.entropy_coding_mode_flag, 1u);
  const auto slice = as<VAEncSliceParameterBufferH264>(buffer_of(idr, VAEncSliceParameterBufferType).data);
  // One slice covers the whole frame: 120 * 68 = 8160 macroblocks.
  EXPECT_EQ(slice.num_macroblocks, 8160u);
  EXPECT_EQ(slice.slice_type, 2);
  EXPECT_EQ(slice.macroblock_info, VA_INVALID_ID);
  EXPECT_EQ(slice.disable_deblocking_filter_idc, 1);
}

TEST_F(VaEncoderTest, PPicturesAlternateSlotsAndForcedIdrsCount) {
  VaEncoder encoder = make_1080p();
  encode(encoder);
  encode(encoder);
  const FakeVa::Picture& p = fake.pictures.back();
  // A P picture sends only picture, packed slice header and slice buffers; sequence data and rate
  // control are not repeated.
  EXPECT_EQ(kinds(p), (std::vector<Kind>{{VAEncPictureParameterBufferType},
                                         {VAEncPackedHeaderParameterBufferType, VAEncPackedHeaderSlice},
                                         {VAEncPackedHeaderDataBufferType, VAEncPackedHeaderSlice},
                                         {VAEncSliceParameterBufferType}}));
  const auto pic = as<VAEncPictureParameterBufferH264>(buffer_of(p, VAEncPictureParameterBufferType).data);
  // Slots alternate: the picture reconstructs into the slot the previous picture did not use, and
  // references the other.
  EXPECT_EQ(pic.CurrPic.picture_id, encoder.refs[1].id()) << "target slot 1";
  EXPECT_EQ(pic.ReferenceFrames[0].picture_id, encoder.refs[0].id()) << "reference slot 0";
  EXPECT_EQ(pic.ReferenceFrames[0].flags, static_cast<std::uint32_t>(VA_PICTURE_H264_SHORT_TERM_REFERENCE));
  EXPECT_EQ(pic.frame_num, 1);
  EXPECT_EQ(pic.CurrPic.TopFieldOrderCnt, 1);
  const auto slice = as<VAEncSliceParameterBufferH264>(buffer_of(p, VAEncSliceParameterBufferType).data);
  // The slice's first list entry must match the picture's reference exactly, and the list ends
  // after it.
  EXPECT_EQ(std::memcmp(&slice.RefPicList0[0], &pic.ReferenceFrames[0], sizeof(VAPictureH264)), 0);
  EXPECT_EQ(slice.RefPicList0[1].picture_id, VA_INVALID_SURFACE);

  // Eight more P pictures, then a forced IDR at the eleventh picture.
  for (int i = 0; i < 8; ++i) encode(encoder);
  encode(encoder, true);
  const FakeVa::Picture& forced = fake.pictures.back();
  const auto forced_pic = as<VAEncPictureParameterBufferH264>(buffer_of(forced, VAEncPictureParameterBufferType).data);
  // A forced IDR restarts frame_num and picture order count at 0.
  EXPECT_EQ(forced_pic.frame_num, 0);
  EXPECT_EQ(forced_pic.CurrPic.TopFieldOrderCnt, 0);
  // Each IDR increments idr_pic_id, so the second IDR in the stream gets 1.
  EXPECT_EQ(as<VAEncSliceParameterBufferH264>(buffer_of(forced, VAEncSliceParameterBufferType).data).idr_pic_id, 1);
  // A forced IDR resends SPS and packed headers but, with no pending rate change, none of the
  // three rate-control buffers: 12 - 3 = 9.
  EXPECT_EQ(kinds(forced).size(), 9u) << "no rate-control buffers without a change";
  encode(encoder, true);
  EXPECT_EQ(encoder.idr_pic_id, 2);
  // idr_pic_id is 16 bits in this encoder; 65535 + 1 wraps to 0.
  encoder.idr_pic_id = 65535;
  encode(encoder, true);
  EXPECT_EQ(encoder.idr_pic_id, 0) << "wraps";

  // Each packed slice header parses back to what was submitted.
  for (const FakeVa::Picture& picture : fake.pictures) {
    const Bytes& packed = buffer_of(picture, VAEncPackedHeaderDataBufferType, VAEncPackedHeaderSlice).data;
    const auto submitted = as<VAEncSliceParameterBufferH264>(buffer_of(picture, VAEncSliceParameterBufferType).data);
    const auto pic_params = as<VAEncPictureParameterBufferH264>(buffer_of(picture, VAEncPictureParameterBufferType).data);
    // Start code skipped as in the IDR check above; the parse needs the encoder's SPS and PPS to
    // know field widths.
    auto parsed = parse_slice_header(std::span(packed).subspan(4), encoder.sps, encoder.pps);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frame_num, pic_params.frame_num);
    EXPECT_EQ(parsed->pic_order_cnt_lsb, submitted.pic_order_cnt_lsb);
    EXPECT_EQ(parsed->idr_pic_id, submitted.idr_pic_id);
  }
}

TEST_F(VaEncoderTest, ParameterSetsParseBack) {
  const VaEncoder encoder = make_1080p();
  // The standalone SPS NAL and the packed SPS submitted to the driver must both parse back to the
  // encoder's SPS.
  for (const Bytes* packed : {&encoder.sps_nal, &encoder.packed_sps}) {
    auto sps = parse_sps(std::span(*packed).subspan(4));
    ASSERT_TRUE(sps);
    EXPECT_EQ(*sps, encoder.sps);
    EXPECT_EQ(sps->profile_idc, 100);
    // profile_idc 100 is High, level_idc 51 is level 5.1.
    EXPECT_EQ(sps->level_idc, 51);
  }
  // PPS parsing depends on fields of the SPS.
  auto pps = parse_pps(std::span(encoder.pps_nal).subspan(4), &encoder.sps);
  ASSERT_TRUE(pps);
  EXPECT_TRUE(pps->entropy_coding_mode_flag);
  EXPECT_EQ(*pps, encoder.pps);
}

TEST_F(VaEncoderTest, ReadCodedAssemblesTheAccessUnit) {
  VaEncoder encoder = make_1080p();
  const Bytes slice{0x65, 0x88, 0x80};
  // Each read replaces the segments the fake's coded buffer will return, submits one picture and
  // reads it back; segments are (bytes, status) pairs.
  const auto read = [&](bool force, std::vector<FakeVa::Segment> segments) {
    fake.coded_segments = std::move(segments);
    auto pending = submit_va_encode(encoder, force);
    EXPECT_TRUE(pending);
    return read_va_coded(encoder, std::move(*pending));
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const Bytes start{0, 0, 0, 1};
  // A keyframe without an SPS: ours in front, and a start code before the bare unit.
  auto unit = read(false, {{slice, 0}});
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->keyframe);
  EXPECT_EQ(unit->bytes, cat({encoder.sps_nal, encoder.pps_nal, start, slice}));
  // A P picture never gets them; its start code stays single.
  unit = read(false, {{cat({Bytes{0, 0, 1}, Bytes{0x41, 0x9a}}), 0x100}});
  // A status of 0x100 on a segment is tolerated, unlike 0x1000 below.
  ASSERT_TRUE(unit) << "0x100 alone does not fail";
  EXPECT_FALSE(unit->keyframe);
  EXPECT_EQ(unit->bytes, (Bytes{0, 0, 1, 0x41, 0x9a}));
  // A start code cut by the segments is still one.
  unit = read(false, {{Bytes{0, 0}, 0}, {Bytes{1, 0x41, 0x9a}, 0}});
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->bytes, (Bytes{0, 0, 1, 0x41, 0x9a}));
  // A keyframe that carries its own SPS, split over segments.
  const Bytes own = cat({start, Bytes{0x67, 0x64, 0, 0x33}, start});
  // Forced IDR whose driver output already holds an SPS: nothing is prefixed and segments are
  // concatenated as they are.
  unit = read(true, {{own, 0}, {slice, 0}});
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->bytes, cat({own, slice}));

  // Count of live fake objects before failing reads, to check that failures leave nothing extra
  // alive.
  const auto alive = fake.alive().size();
  auto failed = read(false, {{slice, 0x1000}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "unsupported: encode failed with coded buffer status 0x1000");
  EXPECT_EQ(fake.alive().size(), alive) << "the picture's buffers are released on failure";
  // A failing sync surfaces as a VA error naming the call, and likewise releases the picture's
  // buffers.
  fake.fail("vaSyncBuffer", VA_STATUS_ERROR_TIMEDOUT);
  EXPECT_EQ(read(false, {{slice, 0}}).error().as<VaError::Va>()->call, "vaSyncBuffer");
  EXPECT_EQ(fake.alive().size(), alive);
}

TEST_F(VaEncoderTest, RateChangesFollowTheLatestWish) {
  struct Step {
    RateSettings set;
    std::optional<RateSettings> pending;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const RateSettings a{8'000'000, 60, 100};
  const RateSettings b{4'000'000, 60, 100};
  // Each case starts from a fresh encoder at 8 Mbit/s, 60 fps and 100 ms; pending_rate holds the
  // latest wish only when it differs from current after clamping.
  const Case cases[] = {
      {"the current values change nothing", {{a, std::nullopt}}},
      {"a change is queued", {{b, b}}},
      {"back to the current values cancels it", {{b, b}, {a, std::nullopt}}},
      {"the same change twice stays queued", {{b, b}, {b, b}}},
      {"a newer change replaces it", {{b, b}, {{2'000'000, 30, 50}, RateSettings{2'000'000, 30, 50}}}},
      {"clamped values", {{{4'000'000, 0, 5}, RateSettings{4'000'000, 1, 20}}}},
      {"clamped to the current values", {{{8'000'000, 60, 100}, std::nullopt}}},
  };
  for (const Case& c : cases) {
    VaEncoder encoder = make_1080p();
    for (const Step& step : c.steps) {
      set_va_encoder_rate(encoder, step.set.bitrate, step.set.framerate, step.set.vbv_ms);
      EXPECT_EQ(encoder.pending_rate, step.pending) << c.name;
    }
  }
  // Creation clamps too: no frame rate of 0 or an empty VBV reaches the driver.
  const auto zero = make({640, 360, 1'000'000, 0, 0});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->current, (EncoderConfig{640, 360, 1'000'000, 1, 20}));
}

TEST_F(VaEncoderTest, RateChangeReachesTheDriverWithTheNextPicture) {
  VaEncoder encoder = make_1080p();
  encode(encoder);
  encode(encoder);
  // Clamped to 4000000, 1 fps, 20 ms and only queued; nothing reaches the driver yet.
  set_va_encoder_rate(encoder, 4'000'000, 0, 5);
  // An empty capture gives an empty log, so text captured later comes from the calls inside those
  // captures.
  const std::string quiet = testing::capture_log("ovrin_va::encoder=info", [] {});
  EXPECT_TRUE(quiet.empty());

  // A submit that fails after taking the change: nothing is logged, and the buffers go
  // out with the next picture.
  fake.fail("vaRenderPicture", VA_STATUS_ERROR_OPERATION_FAILED);
  std::string log = testing::capture_log("ovrin_va::encoder=info", [&] {
    EXPECT_FALSE(submit_va_encode(encoder, false));
  });
  EXPECT_EQ(log.find("encoder rate changed"), std::string::npos) << log;
  // The failed submit already moved the change into current, so the next picture still has to
  // carry it.
  EXPECT_EQ(encoder.current.framerate, 1u);

  log = testing::capture_log("ovrin_va::encoder=info", [&] { encode(encoder); });
  EXPECT_NE(log.find("encoder rate changed bitrate=4000000 framerate=1 vbv_ms=20"), std::string::npos) << log;
  const FakeVa::Picture& p = fake.pictures.back();
  // A P picture plus frame rate, HRD and rate-control buffers: 4 + 3 = 7.
  EXPECT_EQ(kinds(p).size(), 7u) << "a P picture with the three rate-control buffers";
  const auto rate = as<VAEncMiscParameterFrameRate>(
      buffer_of(p, VAEncMiscParameterBufferType, VAEncMiscParameterTypeFrameRate).data, 4);
  EXPECT_EQ(rate.framerate, 1u | 1u << 16);
  const auto hrd = as<VAEncMiscParameterHRD>(buffer_of(p, VAEncMiscParameterBufferType, VAEncMiscParameterTypeHRD).data, 4);
  // 4000000 * 20 / 1000 = 80000 bits.
  EXPECT_EQ(hrd.buffer_size, 80000u);

  encode(encoder);
  // Once submitted the change is not repeated.
  EXPECT_EQ(kinds(fake.pictures.back()).size(), 4u) << "sent once";
}

TEST_F(VaEncoderTest, FailedIdrLeavesTheNextPictureAnIdr) {
  VaEncoder encoder = make_1080p();
  // Schedules vaCreateBuffer to fail at the given count of 5, partway through building the IDR's
  // twelve buffers.
  fake.fail("vaCreateBuffer", VA_STATUS_ERROR_ALLOCATION_FAILED, 5);
  const auto alive = fake.alive().size();
  auto failed = submit_va_encode(encoder, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().as<VaError::Va>()->call, "vaCreateBuffer");
  EXPECT_EQ(fake.alive().size(), alive) << "the picture's buffers are released";
  encode(encoder);
  // The failed attempt did not advance the stream, so the next picture is again a full IDR.
  EXPECT_EQ(kinds(fake.pictures.back()).size(), 12u) << "still the first picture";
}

TEST_F(VaEncoderTest, FailedCreationReleasesEverything) {
  // Each creation call is made to fail in turn; afterwards nothing the fake tracks may stay alive.
  for (const char* call : {"vaCreateConfig", "vaCreateSurfaces", "vaCreateContext", "vaCreateBuffer"}) {
    fake.fail(call, VA_STATUS_ERROR_ALLOCATION_FAILED, call == std::string("vaCreateSurfaces") ? 3 : 1);
    auto encoder = make_1080p_result();
    ASSERT_FALSE(encoder) << call;
    EXPECT_EQ(encoder.error().as<VaError::Va>()->call, call);
    EXPECT_EQ(fake.alive(), std::vector<std::string>{}) << call;
  }
  // No destroy in any of these runs may be recorded as bad by the fake.
  EXPECT_EQ(fake.bad_destroys, std::vector<std::string>{});
}

TEST_F(VaEncoderTest, DropSettlesThenReleasesEachObjectOnceAndTheDisplayLast) {
  {
    VaEncoder encoder = make_1080p();
    encode(encoder);
    // Scheduled after encoding, so only the sync made while the encoder is destroyed fails;
    // destruction must carry on regardless.
    fake.fail("vaSyncSurface", VA_STATUS_ERROR_OPERATION_FAILED);
  }
  // Searching from the end finds each call's last occurrence; a greater distance from rbegin means
  // earlier, so the sync must come before the config is destroyed.
  const auto sync = std::find(fake.calls.rbegin(), fake.calls.rend(), "vaSyncSurface");
  const auto first_destroy = std::find(fake.calls.rbegin(), fake.calls.rend(), "vaDestroyConfig");
  EXPECT_GT(sync - fake.calls.rbegin(), first_destroy - fake.calls.rbegin()) << "settled before releasing";
  EXPECT_EQ(fake.alive(), std::vector<std::string>{});
  EXPECT_EQ(fake.bad_destroys, std::vector<std::string>{});
  // The display goes last, after every object created on it.
  EXPECT_EQ(fake.destroyed.back(), "display");
}

}  // namespace
}  // namespace ovrin::va
