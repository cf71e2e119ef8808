#include "video/stream_size.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

#include <cmath>
#include <limits>

namespace ovrin::server {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct AlignCase {
  std::uint32_t w, h;
  float scale;
  Size want;
};

TEST(AlignSizeToScale, TableOfScales) {
  const AlignCase cases[] = {
      {1921, 1081, 1.5F, {1920, 1080}},   // n = 2, step 3 doubled to 6
      {5, 5, 1.5F, {6, 6}},               // never below one step
      {1001, 701, 1.1F, {1001, 701}},     // no n up to 8: unchanged
      {1921, 1081, 1.0F, {1920, 1080}},   // step 2: even sides
      {1921, 1081, 2.0F, {1920, 1080}},   // step 2
      {1925, 1085, 1.25F, {1920, 1080}},  // n = 4, step 5 doubled to 10
      {1925, 1085, 1.6F, {1920, 1080}},   // n = 5, step 8
      {1925, 1085, 1.75F, {1918, 1078}},  // n = 4, step 7 doubled to 14
      {3, 1, 4.0F, {4, 4}},               // step 4, at least one step
      // Scales no caller passes: a step of 0, a negative step or no number at all
      // changes nothing instead of dividing by zero.
      {1921, 1081, 0.0F, {1921, 1081}},
      {1921, 1081, 0.00001F, {1921, 1081}},
      {1921, 1081, -1.0F, {1921, 1081}},
      {1921, 1081, kNaN, {1921, 1081}},
      {1921, 1081, kInf, {1921, 1081}},
      {1921, 1081, 3e9F, {1921, 1081}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " @" << c.scale);
    EXPECT_EQ(align_size_to_scale(c.w, c.h, c.scale), c.want);
  }
}

TEST(ResizeRequest, ClampsAndIgnoresSmallRequests) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::optional<ViewRequest> want;
  };
  const Case cases[] = {
      {1921, 1081, 1.0F, ViewRequest{{1920, 1080}, 1.0F}},
      {300, 900, 1.0F, std::nullopt},
      {900, 239, 1.0F, std::nullopt},
      {320, 240, 1.0F, ViewRequest{{320, 240}, 1.0F}},
      {1920, 1080, 8.0F, ViewRequest{{1920, 1080}, 4.0F}},
      {1920, 1080, 0.1F, ViewRequest{{1920, 1080}, 0.5F}},
      {1920, 1080, kInf, ViewRequest{{1920, 1080}, 1.0F}},
      {1920, 1080, kNaN, ViewRequest{{1920, 1080}, 1.0F}},
      // The client's maxima (2561 x 1441) clamp first.
      {5000, 5000, 1.0F, ViewRequest{{2560, 1440}, 1.0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " @" << c.scale);
    EXPECT_EQ(clamp_resize_request(c.w, c.h, c.scale, 2561, 1441), c.want);
  }
  // The client's maxima can make a request too small.
  EXPECT_EQ(clamp_resize_request(1920, 1080, 1.0F, 300, 2000), std::nullopt);
}

TEST(HeadlessMode, FitsTheLimitsAndTheScale) {
  struct Case {
    ViewRequest request;
    Size want;
  };
  const Case cases[] = {
      // 4096/5120 = 0.8, 4096/2880 = 1.42, sqrt(8294400 / (5120 x 2880)) = 0.75.
      {{{5120, 2880}, 2.0F}, {3840, 2160}},
      {{{1920, 1080}, 1.0F}, {1920, 1080}},
      // Never scaled up.
      {{{640, 480}, 1.0F}, {640, 480}},
      // A very wide window: 4096 wide, and the height kept at the 240 minimum.
      {{{8000, 400}, 1.0F}, {4096, 240}},
      // A fractional scale aligns the mode to its step.
      {{{1366, 768}, 1.25F}, {1360, 760}},
      {{{1366, 768}, 1.5F}, {1362, 768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request.size.width << "x" << c.request.size.height);
    EXPECT_EQ(headless_mode_for(c.request), c.want);
  }

  EXPECT_TRUE(headless_mode_unchanged({1920, 1080}, 1.005F, {1920, 1080}, 1.0F));
  EXPECT_FALSE(headless_mode_unchanged({1920, 1080}, 1.25F, {1920, 1080}, 1.0F));
  EXPECT_FALSE(headless_mode_unchanged({1920, 1088}, 1.0F, {1920, 1080}, 1.0F));
}

TEST(HeadlessModeWait, SettlesOnTheListedScaleOrGivesUpAfterTenListings) {
  using Listed = HeadlessModeWait::Listed;
  // Shown at once with a scale close to the request: over, with Hyprland's scale.
  HeadlessModeWait quick({1920, 1080}, 1.25F);
  EXPECT_FALSE(quick.observe(std::nullopt));                   // listing failed
  EXPECT_FALSE(quick.observe(Listed{{1280, 720}, 1.25F}));     // old size still
  EXPECT_TRUE(quick.observe(Listed{{1920, 1080}, 1.2F}));
  EXPECT_EQ(quick.scale(), 1.2F);
  EXPECT_EQ(quick.attempts(), 3);

  // Shown with a scale Hyprland chose differently: keeps polling, then takes it.
  HeadlessModeWait other({1920, 1080}, 1.0F);
  int listings = 0;
  while (!other.observe(Listed{{1920, 1080}, 2.0F})) ++listings;
  EXPECT_EQ(listings + 1, HeadlessModeWait::kAttempts);
  EXPECT_TRUE(other.found());
  EXPECT_EQ(other.scale(), 2.0F);

  // Never shown: the requested scale.
  HeadlessModeWait never({1920, 1080}, 1.5F);
  while (!never.observe(std::nullopt)) {
  }
  EXPECT_FALSE(never.found());
  EXPECT_EQ(never.scale(), 1.5F);
  EXPECT_EQ(never.attempts(), 10);
}

TEST(MirroredView, FitsTheWindowNeverLarger) {
  const Size cpu_limit{3840, 2160};
  struct Case {
    Size window, output, limit, want;
  };
  const Case cases[] = {
      {{1280, 720}, {2560, 1440}, cpu_limit, {1280, 720}},
      {{3000, 3000}, {2560, 1440}, cpu_limit, {2560, 1440}},   // never above the output
      {{1000, 1000}, {2560, 1440}, cpu_limit, {1000, 562}},    // 562.5 rounds to 563, even
      {{1, 1}, {2560, 1440}, cpu_limit, {2, 2}},
      {{5120, 2880}, {5120, 2880}, cpu_limit, {3840, 2160}},   // then the encoder limit
      {{1920, 1080}, {1920, 1080}, {1280, 4096}, {1280, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window.width << "x" << c.window.height);
    EXPECT_EQ(mirrored_view_size(c.window, c.output, c.limit), c.want);
  }
  EXPECT_EQ(fit_view_to_window({1280, 720}, {2560, 1440}, cpu_limit, {1280, 720}), std::nullopt);
  EXPECT_EQ(fit_view_to_window({1280, 720}, {2560, 1440}, cpu_limit, {2560, 1440}),
            (Size{1280, 720}));
}

TEST(StreamSizes, LevelScalingLimitsAndExtents) {
  EXPECT_EQ(scaled_stream_size({1280, 720}, 0.5F, {3840, 2160}), (Size{640, 360}));
  EXPECT_EQ(scaled_stream_size({1278, 718}, 0.5F, {3840, 2160}), (Size{638, 358}));
  EXPECT_EQ(scaled_stream_size({4, 4}, 0.5F, {3840, 2160}), (Size{2, 2}));
  // The limit's 1080 counts as 1072, a whole number of macroblocks.
  EXPECT_EQ(scaled_stream_size({3840, 2160}, 1.0F, {1920, 1080}), (Size{1904, 1072}));

  EXPECT_EQ(encoder_limit({4096, 4096}, {2560, 1600}), (Size{2560, 1600}));
  EXPECT_EQ(encoder_limit(kCpuEncoderMax, {1, 5000}), std::nullopt);

  EXPECT_EQ(pointer_extent({2560, 1440}, 2.0F), (Size{1280, 720}));
  EXPECT_EQ(pointer_extent({2560, 1440}, 1.5F), (Size{1707, 960}));
  EXPECT_EQ(pointer_extent({2560, 1440}, 0.1F), (Size{5120, 2880}));
  EXPECT_EQ(pointer_extent({2560, 1440}, kNaN), (Size{5120, 2880}));
  EXPECT_EQ(pointer_extent({1, 1}, 4.0F), (Size{1, 1}));

  EXPECT_EQ(stream_scale_milli(1280, 1.0F, 2560), 500u);
  EXPECT_EQ(stream_scale_milli(1920, 1.5F, 1920), 1500u);
  EXPECT_EQ(stream_scale_milli(1920, 1.0F, 0), 1920000u);

  EXPECT_EQ(upright_size(1081, 1921, 1), (Size{1920, 1080}));
  EXPECT_EQ(upright_size(1081, 1921, 2), (Size{1080, 1920}));
  EXPECT_EQ(upright_size(1920, 1080, 3), (Size{1080, 1920}));
}

}  // namespace
}  // namespace ovrin::server
