/*
 * Tests the OpenH264-backed encoder and decoder through their public calls. The encoder must
 * refuse bad sizes, settings and planes with exact error kinds and texts, and its thread count
 * must follow the process's processor affinity. The decoder must return each access unit's picture
 * in the same call and hold none afterwards. It must also turn orphaned or invalid input into an
 * error or no picture, and still decode the next IDR. config_for gives the shared settings, with
 * only the size varying.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ovrin-sw/openh264_decoder.hpp"
#include "ovrin-sw/openh264_encoder.hpp"
#include "test_pictures.hpp"

namespace ovrin::sw {
namespace {

using testing::desktop_i420;

EncoderConfig config_for(std::uint32_t width, std::uint32_t height) {
  return EncoderConfig{.width = width, .height = height, .bitrate = 2'000'000, .framerate = 30, .vbv_ms = 0};
}

TEST(Openh264Encoder, RefusesSizesOutsideTheLandscapeLimitAndOddOrZeroSides) {
  struct Case {
    std::uint32_t width, height;
    const char* text;  // nullptr: created
  };
  // The limit is landscape only: 2160x3840 is refused although it has the same pixel count as
  // 3840x2160. 2x2 is the smallest even size and is accepted. 3842x2160 is even yet fails the
  // maximum check.
  const Case cases[] = {
      {3840, 2160, nullptr},
      {2, 2, nullptr},
      {3842, 2160, "unsupported: 3842x2160 exceeds the OpenH264 maximum 3840x2160"},
      {3840, 2162, "unsupported: 3840x2162 exceeds the OpenH264 maximum 3840x2160"},
      {2160, 3840, "unsupported: 2160x3840 exceeds the OpenH264 maximum 3840x2160"},
      {1921, 1080, "unsupported: 1921x1080 is not an even, non-zero size"},
      {1920, 1081, "unsupported: 1920x1081 is not an even, non-zero size"},
      {0, 1080, "unsupported: 0x1080 is not an even, non-zero size"},
      {1920, 0, "unsupported: 1920x0 is not an even, non-zero size"},
  };
  for (const auto& c : cases) {
    auto encoder = new_openh264_encoder(config_for(c.width, c.height));
    if (c.text == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is read only
      // when there is no encoder.
      EXPECT_TRUE(encoder.has_value()) << c.width << "x" << c.height << ": " << encoder.error().text();
    } else {
      ASSERT_FALSE(encoder.has_value()) << c.width << "x" << c.height;
      EXPECT_EQ(encoder.error().kind, CpuCodecError::Kind::Unsupported);
      EXPECT_EQ(encoder.error().text(), c.text);
    }
  }
}

TEST(Openh264Encoder, RefusesSettingsOpenh264CannotRunAtCreation) {
  // A bitrate of 0 passes the size checks, but OpenH264 initialisation rejects it, giving Codec
  // rather than Unsupported.
  auto encoder = new_openh264_encoder(EncoderConfig{.width = 64, .height = 64, .bitrate = 0, .framerate = 30});
  ASSERT_FALSE(encoder.has_value());
  EXPECT_EQ(encoder.error().kind, CpuCodecError::Kind::Codec);
  // rfind at position 0 is a prefix test: it returns 0 only when the text starts with the phrase.
  EXPECT_EQ(encoder.error().text().rfind("openh264: encoder initialisation failed", 0), 0U)
      << encoder.error().text();
}

TEST(Openh264Encoder, RefusesPlanesShorterThanThePicture) {
  auto encoder = new_openh264_encoder(config_for(64, 64));
  ASSERT_TRUE(encoder.has_value());
  auto picture = desktop_i420(64, 64);
  // Only V is one byte short, and that is enough to refuse the whole picture.
  picture.v.resize(picture.v.size() - 1);
  auto out = encoder->encode(picture.planes(), 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "unsupported: the planes of a 64x64 picture are shorter than its size");
}

TEST(Openh264Encoder, ThreadsFollowTheProcessorsThisProcessMayUseUpToFour) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // The expected count is the number of processors allowed to this process, capped at 4.
  EXPECT_EQ(openh264_encoder_threads(), std::min(CPU_COUNT(&all), 4));

  cpu_set_t one;
  CPU_ZERO(&one);
  // The test pins the process to the first allowed processor; the count must then be 1.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = openh264_encoder_threads();
  // The full affinity is restored before the check, so a failing expectation still leaves later
  // tests unpinned.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1);
}

TEST(Openh264Decoder, EveryAccessUnitGivesItsPictureInTheSameCall) {
  constexpr std::uint32_t kW = 320, kH = 240;
  auto encoder = new_openh264_encoder(config_for(kW, kH));
  auto decoder = new_openh264_decoder();
  ASSERT_TRUE(encoder.has_value());
  ASSERT_TRUE(decoder.has_value());
  for (std::uint32_t i = 0; i < 5; ++i) {
    const auto source = desktop_i420(kW, kH, i * 4);
    auto encoded = encoder->encode(source.planes(), i * 33);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    // The result is an error, or an optional picture that is empty when the access unit gave none.
    auto picture = decoder->decode(encoded->access_unit);
    ASSERT_TRUE(picture.has_value()) << picture.error().text();
    ASSERT_TRUE(picture->has_value()) << "access unit " << i << " gave no picture";
    EXPECT_EQ((*picture)->width, kW);
    EXPECT_EQ((*picture)->height, kH);
    // Luma survives closely: compare one row of the decoded picture.
    int worst = 0;
    for (std::uint32_t c = 0; c < kW; ++c) {
      const int a = source.y[100 * kW + c];
      // Decoded rows can be wider than the picture, so row 100 is found through y_stride.
      const int b = (*picture)->y[100 * (*picture)->y_stride + c];
      worst = std::max(worst, std::abs(a - b));
    }
    EXPECT_LT(worst, 40) << "access unit " << i;
  }
  // No pictures remain buffered after five decodes, which matches each picture coming out in its
  // own call.
  auto held = decoder->pictures_held();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, 0U);
}

TEST(Openh264Decoder, BadInputFailsOrGivesNothingAndTheNextIdrDecodes) {
  constexpr std::uint32_t kW = 128, kH = 96;
  auto encoder = new_openh264_encoder(config_for(kW, kH));
  auto decoder = new_openh264_decoder();
  ASSERT_TRUE(encoder.has_value());
  ASSERT_TRUE(decoder.has_value());

  // A P picture whose IDR the decoder never saw.
  auto first = encoder->encode(desktop_i420(kW, kH).planes(), 0);
  auto second = encoder->encode(desktop_i420(kW, kH, 1).planes(), 33);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->keyframe);
  ASSERT_FALSE(second->keyframe);
  auto orphan = decoder->decode(second->access_unit);
  // Either outcome passes: an error, or success with no picture.
  EXPECT_FALSE(orphan.has_value() && orphan->has_value()) << "a P picture without its IDR gave a picture";

  // Bytes that start like a slice and are no H.264 at all.
  std::vector<std::uint8_t> garbage(512);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // A four-byte start code followed by 0x65, the H.264 NAL header of an IDR slice. The rest of the
  // bytes are patterned filler.
  garbage[0] = 0, garbage[1] = 0, garbage[2] = 0, garbage[3] = 1, garbage[4] = 0x65;
  auto bad = decoder->decode(garbage);
  EXPECT_FALSE(bad.has_value() && bad->has_value()) << "garbage gave a picture";
  // Only when decoding reports an error must its text start with the OpenH264 state message.
  if (!bad.has_value()) {
    EXPECT_EQ(bad.error().text().rfind("openh264: decoding failed with state", 0), 0U) << bad.error().text();
  }

  // Empty input is no picture and changes nothing.
  auto empty = decoder->decode({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  // The next encode is forced to be an IDR, which needs no earlier picture, so the decoder must
  // recover from the bad input before it.
  encoder->request_idr();
  auto idr = encoder->encode(desktop_i420(kW, kH, 2).planes(), 66);
  ASSERT_TRUE(idr.has_value());
  EXPECT_TRUE(idr->keyframe);
  auto picture = decoder->decode(idr->access_unit);
  ASSERT_TRUE(picture.has_value()) << picture.error().text();
  EXPECT_TRUE(picture->has_value());
}

}  // namespace
}  // namespace ovrin::sw
