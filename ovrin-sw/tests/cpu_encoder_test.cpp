/*
 * Checks the CPU encoder in single and Dual420 mode. Keyframes come first, then only when forced
 * or after a rate change, and the aux stream's IDR pictures follow the main stream's. Timestamps
 * follow the frame counter at the frame rate. A rate change re-creates the instances only when a
 * value changed, and a failed change keeps the old instances. Further tests cover padded input
 * rows, short buffers, mismatched aux pictures and sizes above the OpenH264 limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ovrin-log/log.hpp"
#include "ovrin-sw/cpu_encoder.hpp"
#include "ovrin-sw/openh264_decoder.hpp"
#include "desktop_bgra.hpp"
#include "test_pictures.hpp"

namespace ovrin::sw {
namespace {

using testing::desktop_i420;

constexpr std::uint32_t kW = 128, kH = 96;

EncoderConfig small_config() {
  return EncoderConfig{.width = kW, .height = kH, .bitrate = 1'000'000, .framerate = 30, .vbv_ms = 0};
}

// Encodes one frame; Dual420 gets a second, different picture as its aux picture.
Result<EncodedFrame> encode(CpuEncoder& encoder, std::uint32_t shift, bool force = false) {
  const auto main = desktop_i420(kW, kH, shift);
  // The extra shift of 5 makes the aux picture differ from the main picture.
  const auto aux = desktop_i420(kW, kH, shift + 5);
  const auto aux_planes = aux.planes();
  // The aux planes are passed only to a Dual420 encoder; a Single420 encoder gets null.
  return encode_cpu_pictures(encoder, main.planes(), encoder.dual() ? &aux_planes : nullptr, force);
}

// True when a decoder that saw nothing before decodes `access_unit` into a picture,
// which only an IDR access unit allows.
bool starts_a_stream(const std::vector<std::uint8_t>& access_unit) {
  // A new decoder per call means the answer depends on this access unit alone.
  auto decoder = new_openh264_decoder();
  if (!decoder) return false;
  auto picture = decoder->decode(access_unit);
  return picture.has_value() && picture->has_value();
}

TEST(CpuEncoder, KeyframesComeFirstThenOnlyWhenForcedOrAfterARateChange) {
  for (const bool dual : {false, true}) {
    auto encoder = new_cpu_encoder(small_config(), dual);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().text();
    std::vector<bool> keyframes, main_idr, aux_idr;
    for (std::uint32_t i = 0; i < 6; ++i) {
      // The rate changes before frame 4, and frame 2 is forced.
      if (i == 4) set_cpu_encoder_rate(*encoder, 2'000'000, 30);
      auto frame = encode(*encoder, i, /*force=*/i == 2);
      ASSERT_TRUE(frame.has_value()) << frame.error().text();
      ASSERT_EQ(frame->aux.has_value(), dual);
      keyframes.push_back(frame->keyframe);
      main_idr.push_back(starts_a_stream(frame->main));
      if (dual) aux_idr.push_back(starts_a_stream(*frame->aux));
    }
    // Frame 0 is first, frame 2 is forced and frame 4 follows the rate change; the frames in
    // between are not keyframes.
    const std::vector<bool> expected{true, false, true, false, true, false};
    EXPECT_EQ(keyframes, expected) << "dual=" << dual;
    EXPECT_EQ(main_idr, expected) << "dual=" << dual;
    if (dual) {
      EXPECT_EQ(aux_idr, expected) << "the aux stream follows the main stream's IDR pictures";
    }
  }
}

TEST(CpuEncoder, TimestampsFollowTheFrameCounterAtTheFrameRate) {
  auto encoder = new_cpu_encoder(small_config(), true);
  ASSERT_TRUE(encoder.has_value());
  std::vector<std::uint64_t> main_ms, aux_ms;
  for (std::uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(encode(*encoder, i).has_value());
    main_ms.push_back(encoder->main.last_timestamp_ms());
    aux_ms.push_back(encoder->aux->last_timestamp_ms());
  }
  // At 30 fps frame i lands at i * 1000 / 30 ms, truncated: 0, 33, 66 and 100.
  EXPECT_EQ(main_ms, (std::vector<std::uint64_t>{0, 33, 66, 100}));
  EXPECT_EQ(aux_ms, main_ms);
  EXPECT_EQ(encoder->frame_counter, 4U);
}

TEST(CpuEncoder, AFrameRateOfZeroCountsAsOne) {
  auto config = small_config();
  config.framerate = 0;
  auto encoder = new_cpu_encoder(config, false);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().text();
  ASSERT_TRUE(encode(*encoder, 0).has_value());
  ASSERT_TRUE(encode(*encoder, 1).has_value());
  // Treated as 1 fps, the second frame (counter 1) lands at 1000 ms.
  EXPECT_EQ(encoder->main.last_timestamp_ms(), 1000U);
}

TEST(CpuEncoder, RateChangeRecreatesOnlyWhenSomethingChanged) {
  auto encoder = new_cpu_encoder(small_config(), false);
  ASSERT_TRUE(encoder.has_value());
  ASSERT_TRUE(encode(*encoder, 0).has_value());
  auto created = encoder->created_at;

  // With equal values, created_at stays the same and the next frame is not a keyframe.
  set_cpu_encoder_rate(*encoder, 1'000'000, 30);  // the current values
  EXPECT_EQ(encoder->created_at, created);
  auto same = encode(*encoder, 1);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->keyframe);

  set_cpu_encoder_rate(*encoder, 1'000'000, 31);  // only the frame rate, by one
  EXPECT_GT(encoder->created_at, created);
  EXPECT_EQ(encoder->framerate, 31U);
  auto after = encode(*encoder, 2);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->keyframe);
  // Re-creating the instances does not reset the counter: after frames 0 and 1 it reaches 3.
  EXPECT_EQ(encoder->frame_counter, 3U) << "the frame counter carries on";

  created = encoder->created_at;
  // Changing only the bitrate keeps the frame rate that was set before.
  set_cpu_encoder_bitrate(*encoder, 3'000'000);
  EXPECT_GT(encoder->created_at, created);
  EXPECT_EQ(encoder->bitrate, 3'000'000U);
  EXPECT_EQ(encoder->framerate, 31U);
}

TEST(CpuEncoder, FailedRateChangeKeepsTheOldInstancesAndValuesSoARetryWorks) {
  auto encoder = new_cpu_encoder(small_config(), true);
  ASSERT_TRUE(encoder.has_value());
  ASSERT_TRUE(encode(*encoder, 0).has_value());
  const auto created = encoder->created_at;

  // OpenH264 cannot run at 0 bit/s, so the new instances are never made.
  ovrin::log::init(*ovrin::log::parse_filter("warn"), false);
  ::testing::internal::CaptureStderr();
  set_cpu_encoder_rate(*encoder, 0, 60);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ovrin_sw: could not re-create the encoder error=\"openh264: encoder initialisation failed"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" bitrate=0"), std::string::npos) << log;
  EXPECT_EQ(encoder->bitrate, 1'000'000U);
  EXPECT_EQ(encoder->framerate, 30U);
  EXPECT_EQ(encoder->created_at, created);

  // The old instances carry on, without a keyframe and with the old timestamps.
  auto next = encode(*encoder, 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->keyframe);
  // Still at 30 fps, the counter's second frame lands at 33 ms.
  EXPECT_EQ(encoder->main.last_timestamp_ms(), 33U);

  // A working rate given afterwards is applied.
  set_cpu_encoder_rate(*encoder, 2'000'000, 60);
  EXPECT_EQ(encoder->bitrate, 2'000'000U);
  EXPECT_EQ(encoder->framerate, 60U);
  auto fresh = encode(*encoder, 2);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->keyframe);
}

TEST(CpuEncoder, AuxPictureMustMatchTheMode) {
  auto single = new_cpu_encoder(small_config(), false);
  auto dual = new_cpu_encoder(small_config(), true);
  ASSERT_TRUE(single && dual);
  const auto picture = desktop_i420(kW, kH);
  const auto planes = picture.planes();
  // A Single420 encoder given an aux picture and a Dual420 encoder given none are both refused.
  auto a = encode_cpu_pictures(*single, planes, &planes, false);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "unsupported: a Single420 encoder takes no aux picture");
  auto b = encode_cpu_pictures(*dual, planes, nullptr, false);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "unsupported: a Dual420 encoder needs an aux picture");
}

// A captured buffer is encoded where it lies: rows further apart than the picture is wide
// (padding of any content after each row) convert to exactly what the packed copy does.
TEST(CpuEncoder, APictureWithPaddedRowsEncodesAsItsPackedCopy) {
  const auto packed = testing::desktop_bgra(kW, kH, 3);
  const std::size_t row = std::size_t{kW} * 4;
  const std::size_t stride = row + 36;
  // The last row has no padding after it, and every padding byte is 0xab. The minimum size, stride
  // * (kH - 1) + row, must be accepted.
  std::vector<std::uint8_t> padded(stride * (kH - 1) + row, 0xab);
  for (std::size_t y = 0; y < kH; ++y) std::copy_n(packed.begin() + y * row, row, padded.begin() + y * stride);

  for (const bool dual : {false, true}) {
    auto from_packed = new_cpu_encoder(small_config(), dual);
    auto from_padded = new_cpu_encoder(small_config(), dual);
    ASSERT_TRUE(from_packed && from_padded);
    ASSERT_TRUE(encode_cpu_frame(*from_packed, packed, false));
    auto frame = encode_cpu_frame(*from_padded, padded, stride, false);
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->aux.has_value(), dual);
    const auto same = [](const proto::I420Frame& a, const proto::I420Frame& b) {
      return a.y == b.y && a.u == b.u && a.v == b.v;
    };
    if (dual) {
      // The pictures converted and kept by each encoder are compared, not the H.264 bytes.
      EXPECT_TRUE(same(from_packed->dual_pictures.main, from_padded->dual_pictures.main));
      EXPECT_TRUE(same(from_packed->dual_pictures.aux, from_padded->dual_pictures.aux));
    } else {
      EXPECT_TRUE(same(from_packed->single_picture, from_padded->single_picture));
    }
  }
}

TEST(CpuEncoder, APictureThatDoesNotCoverItsRowsIsRefused) {
  auto encoder = new_cpu_encoder(small_config(), false);
  ASSERT_TRUE(encoder);
  const std::size_t row = std::size_t{kW} * 4;
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t stride;
  };
  // One case has a stride 4 bytes short of a row; the other has a buffer 1 byte short of its last
  // row.
  for (const auto& c : {Case{"stride shorter than a row", row * kH, row - 4},
                        Case{"buffer short of the last row", (row + 8) * (kH - 1) + row - 1, row + 8}}) {
    const std::vector<std::uint8_t> bytes(c.bytes);
    auto frame = encode_cpu_frame(*encoder, bytes, c.stride, false);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error().kind, CpuCodecError::Kind::Unsupported) << c.name;
  }
}

TEST(CpuEncoder, CreationRefusesSizesForEitherInstance) {
  for (const bool dual : {false, true}) {
    // At 3842 pixels the width is over the 3840 maximum, in either mode.
    auto encoder = new_cpu_encoder(EncoderConfig{.width = 3842, .height = 2160, .bitrate = 1'000'000,
                                                 .framerate = 30},
                                   dual);
    ASSERT_FALSE(encoder.has_value());
    EXPECT_EQ(encoder.error().text(), "unsupported: 3842x2160 exceeds the OpenH264 maximum 3840x2160");
  }
}

}  // namespace
}  // namespace ovrin::sw
