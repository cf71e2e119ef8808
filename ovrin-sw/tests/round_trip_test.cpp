// BGRA -> encode -> decode -> BGRA at 1920x1080 in both chroma modes. Thresholds sit a
// few dB under what was measured (OpenH264 with several threads varies slightly).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "desktop_bgra.hpp"
#include "ovrin-proto/psnr.hpp"
#include "ovrin-sw/convert.hpp"
#include "ovrin-sw/cpu_decoder.hpp"
#include "ovrin-sw/cpu_encoder.hpp"

namespace ovrin::sw {
namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

// Encodes `frames` pictures (bitrate per stream) and returns the last decoded picture.
std::vector<std::uint8_t> round_trip(const std::vector<std::vector<std::uint8_t>>& frames, bool dual,
                                     std::uint32_t bitrate) {
  auto encoder = new_cpu_encoder(
      EncoderConfig{.width = kW, .height = kH, .bitrate = bitrate, .framerate = 30, .vbv_ms = 0}, dual);
  auto decoder = new_cpu_decoder(dual, kW, kH);
  EXPECT_TRUE(encoder && decoder);
  if (!encoder || !decoder) return {};
  std::vector<std::uint8_t> last;
  for (const auto& bgra : frames) {
    auto frame = encode_cpu_frame(*encoder, bgra, false);
    EXPECT_TRUE(frame.has_value()) << frame.error().text();
    if (!frame) return {};
    std::optional<std::span<const std::uint8_t>> aux;
    if (frame->aux) aux = std::span<const std::uint8_t>(*frame->aux);
    auto picture = decode_cpu_frame(*decoder, frame->main, aux);
    EXPECT_TRUE(picture.has_value() && picture->has_value());
    if (!picture || !*picture) return {};
    last = std::move((*picture)->data);
  }
  return last;
}

// PSNR of the two chroma planes of the pictures' 4:4:4 conversions.
double chroma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const auto ya = bgra_to_yuv444(a, kW * 4, kW, kH);
  const auto yb = bgra_to_yuv444(b, kW * 4, kW, kH);
  std::vector<std::uint8_t> ca(ya.u), cb(yb.u);
  ca.insert(ca.end(), ya.v.begin(), ya.v.end());
  cb.insert(cb.end(), yb.v.begin(), yb.v.end());
  return ovrin::proto::psnr(ca, cb);
}

TEST(RoundTrip, DesktopPictureSurvivesInBothModes) {
  const auto first = testing::desktop_bgra(kW, kH);
  const auto second = testing::desktop_bgra(kW, kH, 4);
  for (const bool dual : {false, true}) {
    const auto decoded = round_trip({first, second}, dual, 8'000'000);
    ASSERT_EQ(decoded.size(), second.size());
    const double db = ovrin::proto::psnr(decoded, second);
    // Measured: 26.5 dB for Single420, whose 4:2:0 conversion alone reaches 26.8 dB on
    // this picture's coloured glyphs, and 34.6 dB for Dual420.
    EXPECT_GT(db, dual ? 32.5 : 25.0) << (dual ? "Dual420" : "Single420") << " PSNR " << db << " dB";
  }
}

TEST(RoundTrip, Dual420KeepsOnePixelColourStripesThatSingle420Loses) {
  const auto stripes = testing::colour_stripes_bgra(kW, kH);
  const auto single = round_trip({stripes}, false, 8'000'000);
  const auto dual = round_trip({stripes}, true, 8'000'000);
  ASSERT_EQ(single.size(), stripes.size());
  ASSERT_EQ(dual.size(), stripes.size());
  const double single_db = chroma_psnr(single, stripes);
  const double dual_db = chroma_psnr(dual, stripes);
  // Measured: 12.6 dB for Single420, 43.2 dB for Dual420.
  EXPECT_LT(single_db, 20.0);
  EXPECT_GT(dual_db, 38.0);
  EXPECT_GT(dual_db, single_db + 20.0) << "Single420 " << single_db << " dB, Dual420 " << dual_db << " dB";
}

}  // namespace
}  // namespace ovrin::sw
