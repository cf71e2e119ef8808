/*
 * Runs the CPU decoder on streams made by the CPU encoder, in single and Dual420 mode. It checks
 * one picture per access unit, decoding into a caller's buffer and the pending count. It also
 * checks refusals when a picture's size differs from the announced size or when the main and aux
 * streams fall out of step. The last test covers check_decoded_size on its own: the even part of a
 * decoded size must equal the announced size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoded_size.hpp"
#include "desktop_bgra.hpp"
#include "ovrin-sw/cpu_decoder.hpp"
#include "ovrin-sw/cpu_encoder.hpp"

namespace ovrin::sw {
namespace {

using testing::desktop_bgra;

EncoderConfig config_for(std::uint32_t width, std::uint32_t height) {
  return EncoderConfig{.width = width, .height = height, .bitrate = 4'000'000, .framerate = 30, .vbv_ms = 0};
}

std::optional<std::span<const std::uint8_t>> aux_of(const EncodedFrame& frame) {
  // A single-stream frame has no aux, so no aux stream is passed to the decoder.
  if (!frame.aux) return std::nullopt;
  return std::span<const std::uint8_t>(*frame.aux);
}

// `step` pixels of scrolling between frames; 0 repeats the picture.
std::vector<EncodedFrame> encode_frames(std::uint32_t width, std::uint32_t height, bool dual, std::uint32_t count,
                                        std::uint32_t step = 3) {
  auto encoder = new_cpu_encoder(config_for(width, height), dual);
  EXPECT_TRUE(encoder.has_value()) << encoder.error().text();
  std::vector<EncodedFrame> frames;
  // Frames stop coming if creating the encoder failed. Callers then notice through the size of the
  // returned vector.
  for (std::uint32_t i = 0; i < count && encoder; ++i) {
    // Frame i is scrolled by i * step pixels, so with step 0 every frame shows the same picture.
    auto frame = encode_cpu_frame(*encoder, desktop_bgra(width, height, i * step), false);
    EXPECT_TRUE(frame.has_value()) << frame.error().text();
    if (frame) frames.push_back(std::move(*frame));
  }
  return frames;
}

TEST(CpuDecoder, NAccessUnitsInGiveNPicturesOutWithNoneHeldBack) {
  constexpr std::uint32_t kW = 320, kH = 180;
  for (const bool dual : {false, true}) {
    const auto frames = encode_frames(kW, kH, dual, 6);
    ASSERT_EQ(frames.size(), 6U);
    auto decoder = new_cpu_decoder(dual, kW, kH);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().text();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto picture = decode_cpu_frame(*decoder, frames[i].main, aux_of(frames[i]));
      ASSERT_TRUE(picture.has_value()) << picture.error().text();
      // The outer result reports errors; the inner optional is empty when the call produced no
      // picture.
      ASSERT_TRUE(picture->has_value()) << "dual=" << dual << ": access unit " << i << " gave no picture";
      EXPECT_EQ((*picture)->width, kW);
      EXPECT_EQ((*picture)->height, kH);
      EXPECT_EQ((*picture)->data.size(), std::size_t{kW} * kH * 4);
      // A count of zero after each unit shows that the decoder holds no picture back.
      EXPECT_EQ(decoder->pending, 0U);
    }
    // Nothing is left to drain.
    auto flushed = flush_cpu_decoder(*decoder);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().text();
    EXPECT_FALSE(flushed->has_value());
    EXPECT_EQ(decoder->pending, 0U);
  }
}

TEST(CpuDecoder, PicturesConvertIntoTheCallersBufferWithTheSameBytes) {
  constexpr std::uint32_t kW = 320, kH = 180;
  for (const bool dual : {false, true}) {
    const auto frames = encode_frames(kW, kH, dual, 4);
    auto fresh = new_cpu_decoder(dual, kW, kH);
    auto reusing = new_cpu_decoder(dual, kW, kH);
    ASSERT_TRUE(fresh && reusing);
    // The spare buffer is larger than one picture. It is expected to be used as it is, so the
    // picture's data must start at the same address.
    std::vector<std::uint8_t> spare(std::size_t{kW} * kH * 4 + 4096);  // larger than needed: reused as it is
    for (const auto& frame : frames) {
      const auto* memory = spare.data();
      auto expected = decode_cpu_frame(*fresh, frame.main, aux_of(frame));
      auto picture = decode_cpu_frame(*reusing, frame.main, aux_of(frame), spare);
      ASSERT_TRUE(expected && *expected && picture && *picture);
      EXPECT_EQ((*picture)->data.data(), memory) << "dual=" << dual;
      EXPECT_EQ((*picture)->data, (*expected)->data) << "dual=" << dual;
      // Handing the bytes back lets the next round check that the same memory is reused again.
      spare = std::move((*picture)->data);  // the window gives it back
    }
  }
}

TEST(CpuDecoder, PendingCountsInputsWithoutPictureUntilAFlush) {
  // Step 0 repeats the picture, so the second frame is a P frame that refers only to the first.
  const auto frames = encode_frames(64, 64, false, 2, 0);
  ASSERT_EQ(frames.size(), 2U);
  ASSERT_FALSE(frames[1].keyframe);
  auto decoder = new_cpu_decoder(false, 64, 64);
  ASSERT_TRUE(decoder.has_value());
  // The P picture alone cannot be decoded; an empty unit gives nothing either.
  auto orphan = decode_cpu_frame(*decoder, frames[1].main, std::nullopt);
  // Either an error or an empty result is accepted, as long as no picture comes out.
  EXPECT_FALSE(orphan.has_value() && orphan->has_value());
  auto empty = decode_cpu_frame(*decoder, {}, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(decoder->pending, 2U);
  // Every call counts one in and a picture takes one off; a flush that finds nothing
  // clears the count.
  auto picture = decode_cpu_frame(*decoder, frames[0].main, std::nullopt);
  ASSERT_TRUE(picture.has_value() && picture->has_value());
  // Example: the count is 2, this call adds 1 and its picture takes 1 off, so it stays at 2.
  EXPECT_EQ(decoder->pending, 2U);
  auto flushed = flush_cpu_decoder(*decoder);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_FALSE(flushed->has_value());
  EXPECT_EQ(decoder->pending, 0U);
}

TEST(CpuDecoder, PictureOfAnotherSizeThanAnnouncedIsRefused) {
  // 1920x1088 is what a decoder shows when a stream does not crop its 1080 lines.
  const auto frames = encode_frames(1920, 1088, false, 1);
  ASSERT_EQ(frames.size(), 1U);
  // The announced 1080 lines differ from the even part 1088 of the decoded picture.
  auto decoder = new_cpu_decoder(false, 1920, 1080);
  ASSERT_TRUE(decoder.has_value());
  auto picture = decode_cpu_frame(*decoder, frames[0].main, std::nullopt);
  ASSERT_FALSE(picture.has_value());
  EXPECT_EQ(picture.error().kind, CpuCodecError::Kind::StreamSize);
  EXPECT_EQ(picture.error().text(), "stream size: decoded picture 1920x1088 does not match the announced 1920x1080");
  // The refused call still counts as one input without a picture.
  EXPECT_EQ(decoder->pending, 1U);
}

TEST(CpuDecoder, AuxStreamOfAnotherSizeIsRefusedWithItsOwnSize) {
  const auto main = encode_frames(128, 64, false, 1);
  const auto aux = encode_frames(128, 96, false, 1);
  ASSERT_TRUE(main.size() == 1 && aux.size() == 1);
  auto decoder = new_cpu_decoder(true, 128, 64);
  ASSERT_TRUE(decoder.has_value());
  // The 128x96 aux stream is refused with its own size in the message, not with the main picture's
  // size.
  auto picture = decode_cpu_frame(*decoder, main[0].main, std::span<const std::uint8_t>(aux[0].main));
  ASSERT_FALSE(picture.has_value());
  EXPECT_EQ(picture.error().text(), "stream size: decoded picture 128x96 does not match the announced 128x64");
}

TEST(CpuDecoder, DualFrameWithAPictureFromOneStreamOnlyIsOutOfStep) {
  const auto frames = encode_frames(128, 64, true, 1);
  ASSERT_EQ(frames.size(), 1U);
  for (const bool main_only : {true, false}) {
    auto decoder = new_cpu_decoder(true, 128, 64);
    ASSERT_TRUE(decoder.has_value());
    const std::span<const std::uint8_t> whole_main(frames[0].main), whole_aux(*frames[0].aux);
    // One stream gets a full access unit and the other an empty span, so only one picture can come
    // out.
    auto picture = main_only ? decode_cpu_frame(*decoder, whole_main, std::span<const std::uint8_t>{})
                             : decode_cpu_frame(*decoder, {}, whole_aux);
    ASSERT_FALSE(picture.has_value());
    EXPECT_EQ(picture.error().kind, CpuCodecError::Kind::Unsupported);
    EXPECT_EQ(picture.error().text(), "unsupported: main and aux streams fell out of step");
  }
}

TEST(DecodedSize, EvenPartMustMatchTheAnnouncedSize) {
  struct Case {
    std::uint32_t width, height;
    bool ok;
  };
  const EvenSize announced{1920, 1080};
  // Example: 1921x1081 has the even part 1920x1080 and passes, while 1922 and 1918 do not. A width
  // of 1 has the even part 0 and fails.
  const Case cases[] = {
      {1920, 1080, true}, {1921, 1081, true},  {1921, 1080, true},   {1920, 1088, false},
      {1922, 1080, false}, {1918, 1080, false}, {1, 1080, false},
  };
  for (const auto& c : cases) {
    auto size = check_decoded_size(c.width, c.height, announced);
    EXPECT_EQ(size.has_value(), c.ok) << c.width << "x" << c.height;
    if (size) {
      EXPECT_EQ(*size, announced);
    } else {
      EXPECT_EQ(size.error().text(), "stream size: decoded picture " + std::to_string(c.width) + "x" +
                                         std::to_string(c.height) + " does not match the announced 1920x1080");
    }
  }
  // Pictures below 2x2 are refused even when the announced size is that small.
  EXPECT_FALSE(check_decoded_size(1, 1, EvenSize{0, 0}).has_value());
  // Here 3x2 has the even part 2x2, which matches the announced size.
  EXPECT_TRUE(check_decoded_size(3, 2, EvenSize{2, 2}).has_value());
}

}  // namespace
}  // namespace ovrin::sw
