/*
 * Checks the VA encoder's bitstream headers. With FakeVa, the encoder's SPS and PPS NAL units and
 * the packed IDR slice header of one submitted picture are joined into a stream file. ffmpeg's
 * trace of that file must show the expected values and match fields_of applied to the encoder's
 * own SPS and PPS. With a real render node, 60 encoded pictures with a forced IDR must decode
 * through ffmpeg without errors.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ovrin-va/encoder.hpp"
#include "ovrin-va/fake_va.hpp"
#include "ovrin-va/h264/writer.hpp"
#include "ovrin-va/surface.hpp"
#include "samples.hpp"
#include "trace_fields.hpp"

namespace ovrin::va {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace testing;

// The encoder's parameter sets, followed by one of its IDR slice headers, as ffmpeg reads them.
TEST(VaEncoderStream, ParameterSetsAsFfmpegReadsThem) {
  FakeVa fake;
  auto display = open_va_display("/dev/null", fake.api());
  ASSERT_TRUE(display);
  auto encoder = new_va_encoder(*display, *query_va_caps(**display), EncoderConfig{1920, 1080, 8'000'000, 60, 100});
  ASSERT_TRUE(encoder) << encoder.error().text();
  auto pending = submit_va_encode(*encoder, false);
  ASSERT_TRUE(pending);
  const FakeVa::Picture& picture = fake.pictures.back();
  // In the recorded picture, buffer 10 holds the packed slice header bytes and buffer 9 their
  // parameter buffer.
  const Bytes& packed_slice = fake.buffers.at(picture.buffers[10]).data;

  Bytes stream = encoder->sps_nal;
  stream.insert(stream.end(), encoder->pps_nal.begin(), encoder->pps_nal.end());
  // The packed slice header is unescaped, ends mid-byte and has no data after it: give it
  // its alignment bits and a little slice data, then escape it as a stream would.
  BitWriter slice{Bytes(packed_slice.begin() + 5, packed_slice.end()), 0};
  const auto header_bits = fake.buffers.at(picture.buffers[9]).data;
  std::uint32_t bit_length = 0;
  // The bit length is the 32-bit value at byte offset 4 of the parameter buffer. It counts the
  // five skipped bytes, hence the 40 taken off.
  std::memcpy(&bit_length, header_bits.data() + 4, sizeof bit_length);
  // This gives the count of filled bits in the last byte. For example, a length of 75 leaves 35
  // header bits, so bit becomes 3 and five 1 bits are appended as the CABAC alignment bits.
  slice.bit = static_cast<std::uint8_t>((bit_length - 40) % 8);
  while (slice.bit != 0) write_bit(slice, true);
  // Two bytes stand in as slice data so ffmpeg finds the header followed by data.
  slice.bytes.insert(slice.bytes.end(), {0x80, 0x55});
  stream.insert(stream.end(), {0, 0, 0, 1});
  const Bytes unit = nal_unit(3, 5, slice.bytes);
  stream.insert(stream.end(), unit.begin(), unit.end());
  const auto path = sample_dir() / "encoder_headers.h264";
  write_file(path, stream);

  std::optional<Fields> sps;
  std::optional<Fields> pps;
  for (const TraceUnit& traced : trace_headers(path)) {
    if (traced.title == "Sequence Parameter Set") sps = fields_of(traced);
    if (traced.title == "Picture Parameter Set") pps = fields_of(traced);
  }
  ASSERT_TRUE(sps && pps);
  EXPECT_EQ((*sps)["profile_idc"], std::vector<std::int64_t>{100});
  EXPECT_EQ((*sps)["level_idc"], std::vector<std::int64_t>{51});
  // 1920 is 120 macroblocks and 1080 is 68 macroblock rows, or 1088 lines. Cropping 4 two-line
  // steps at the bottom gives back 1080.
  EXPECT_EQ((*sps)["pic_width_in_mbs_minus1"], std::vector<std::int64_t>{119});
  EXPECT_EQ((*sps)["pic_height_in_map_units_minus1"], std::vector<std::int64_t>{67});
  EXPECT_EQ((*sps)["frame_crop_bottom_offset"], std::vector<std::int64_t>{4});
  EXPECT_EQ((*pps)["entropy_coding_mode_flag"], std::vector<std::int64_t>{1});
  // Whole field maps are compared, so every element the encoder holds must be what ffmpeg reads
  // from its NAL units.
  EXPECT_EQ(*sps, fields_of(encoder->sps));
  EXPECT_EQ(*pps, fields_of(encoder->pps, encoder->sps));
}

// On a machine with a VA-API H.264 encoder: 60 pictures at 1280x720 with a forced IDR,
// which ffmpeg decodes without an error.
TEST(VaHardware, EncodesAStreamFfmpegDecodes) {
  const char* node = std::getenv("OVRIN_TEST_RENDER_NODE");
  if (node == nullptr || *node == '\0') GTEST_SKIP() << "no render node; set OVRIN_TEST_RENDER_NODE";
  auto display = open_va_display(node);
  ASSERT_TRUE(display) << display.error().text();
  auto caps = query_va_caps(**display);
  ASSERT_TRUE(caps) << caps.error().text();
  if (auto ok = can_encode(*caps); !ok) GTEST_SKIP() << ok.error().text();
  auto encoder = new_va_encoder(*display, *caps, EncoderConfig{1280, 720, 4'000'000, 60, 100});
  ASSERT_TRUE(encoder) << encoder.error().text();
  Bytes stream;
  for (int i = 0; i < 60; ++i) {
    // Picture 30 is forced to be an IDR, so keyframes are expected at pictures 0 and 30 only.
    auto pending = submit_va_encode(*encoder, i == 30);
    ASSERT_TRUE(pending) << pending.error().text();
    auto coded = read_va_coded(*encoder, std::move(*pending));
    ASSERT_TRUE(coded) << coded.error().text();
    EXPECT_EQ(coded->keyframe, i == 0 || i == 30);
    stream.insert(stream.end(), coded->bytes.begin(), coded->bytes.end());
  }
  const auto path = sample_dir() / "hardware.h264";
  write_file(path, stream);
  // ffmpeg must exit with status 0, report no errors and produce all 60 frames.
  const DecodeReport report = decode_with_ffmpeg(path);
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.errors, "");
  EXPECT_EQ(frame_md5s(path).size(), 60u);
}

}  // namespace
}  // namespace ovrin::va
