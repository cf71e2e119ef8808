/*
 * Pins down the geometry between the stream and the widget. fit_picture places the stream in the
 * area, and map_pointer_to_remote inverts that placement for pointer input. The remaining helpers
 * convert between logical and device pixels. Zero, NaN and infinite inputs are checked to give no
 * result or a fixed fallback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ovrin-ui/picture_fit.hpp"

namespace ovrin::ui {
namespace {

// Stands for an unusable scale or length in the rejection cases.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Holds the area in logical pixels at a device scale, the stream size in pixels, and then the
// expected rectangle in logical pixels.
struct FitCase {
  double area_w, area_h, scale;
  std::uint32_t vw, vh;
  double x, y, w, h;
};

TEST(PictureFit, WholeMultipleWhenLittleIsLeftElseScaled) {
  // At 3000x2000 the fit factor is 3000 / 1920 = 1.5625, which gives a height of 1687.5 and a
  // centring offset of 156.25 that lands on 156. At 3842x2162, zoom 2 leaves one pixel on each
  // side.
  const FitCase cases[] = {
      {1921, 1081, 1.0, 1920, 1080, 0, 0, 1920, 1080},        // half-pixel centring rounds down
      {3000, 2000, 1.0, 1920, 1080, 0, 156, 3000, 1687.5},    // scaled by the fit
      {1920, 1080, 2.0, 3840, 2160, 0, 0, 1920, 1080},        // scale 2 fills the area
      {1920, 1200, 1.0, 1920, 1080, 0, 60, 1920, 1080},       // letterbox at a whole multiple
      {3842, 2162, 1.0, 1920, 1080, 1, 1, 3840, 2160},        // zoom 2 leaves 2 px: snapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.area_w << "x" << c.area_h << " @" << c.scale);
    const auto fit = fit_picture(c.area_w, c.area_h, c.scale, c.vw, c.vh);
    ASSERT_TRUE(fit);
    EXPECT_DOUBLE_EQ(fit->x, c.x);
    EXPECT_DOUBLE_EQ(fit->y, c.y);
    EXPECT_NEAR(fit->width, c.w, 1e-9);
    EXPECT_NEAR(fit->height, c.h, 1e-9);
  }
}

TEST(PictureFit, NothingToDrawWithoutSizeOrScale) {
  EXPECT_FALSE(fit_picture(800, 600, 1.0, 0, 1080));
  EXPECT_FALSE(fit_picture(800, 600, 0.0, 1920, 1080));
  EXPECT_FALSE(fit_picture(800, 600, nan, 1920, 1080));
  EXPECT_FALSE(fit_picture(800, 600, std::numeric_limits<double>::infinity(), 1920, 1080));
  EXPECT_FALSE(fit_picture(0, 600, 1.0, 1920, 1080));
}

TEST(PictureFit, AlignmentStepFollowsTheScale) {
  EXPECT_EQ(alignment_step(1.0), 2U);
  EXPECT_EQ(alignment_step(2.0), 2U);
  // 6 device pixels at scale 1.5 are 4 logical pixels, and 10 at scale 1.25 are 8.
  EXPECT_EQ(alignment_step(1.5), 6U);
  EXPECT_EQ(alignment_step(1.25), 10U);
  EXPECT_EQ(alignment_step(1.1), 2U);  // no whole multiple up to 8
  EXPECT_EQ(alignment_step(0.1), 2U);  // clamped to 0.5
}

TEST(PointerMapping, InverseOfTheFitInRemoteLogicalPixels) {
  const RemoteGeometry hd{1920, 1080, 1920, 1080, 1.0F};
  // The 1920x1200 area letterboxes a 1920x1080 picture 60 pixels down, so y = 60 is the picture's
  // top edge.
  auto at = [&](double x, double y, RemoteGeometry g) { return map_pointer_to_remote(x, y, 1920, 1200, 1.0, g); };
  auto p = at(100, 60, hd);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->x, 100);
  EXPECT_DOUBLE_EQ(p->y, 0);
  p = at(100, 50, hd);  // above the picture: clamped to its edge
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->y, 0);
  p = at(1000, 2000, hd);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->y, 1080);
  auto halved = hd;
  halved.remote_scale = 2.0F;
  // With remote scale 2, the point (100, 600) sits 540 pixels into the picture and maps to 540 / 2
  // = 270.
  p = at(100, 600, halved);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->x, 50);
  EXPECT_DOUBLE_EQ(p->y, 270);
  // A stream upscaled at zoom 2 maps through the stream's own size.
  p = map_pointer_to_remote(960, 540, 1920, 1080, 1.0, RemoteGeometry{3840, 2160, 1920, 1080, 1.0F});
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->x, 1920);
  EXPECT_DOUBLE_EQ(p->y, 1080);
}

TEST(PointerMapping, NoMappingBeforeTheFirstFrameOrWithoutAScale) {
  // An empty RemoteGeometry, as before the first frame, maps nothing.
  EXPECT_FALSE(map_pointer_to_remote(10, 10, 1920, 1200, 1.0, RemoteGeometry{}));
  EXPECT_FALSE(map_pointer_to_remote(10, 10, 1920, 1200, nan, RemoteGeometry{1920, 1080, 1920, 1080, 1.0F}));
  EXPECT_FALSE(map_pointer_to_remote(10, 10, 0, 1200, 1.0, RemoteGeometry{1920, 1080, 1920, 1080, 1.0F}));
}

TEST(OutputZoom, WholeFactorOfAtLeastOne) {
  // The zoom is the whole number of times the stream fits the area in device pixels. At 3839 wide
  // it fits only once, and a 1920x1080 area at scale 2 holds 960x540 four times.
  EXPECT_EQ(output_zoom_for(3840, 2160, 1.0, 1920, 1080), 2U);
  EXPECT_EQ(output_zoom_for(3839, 2160, 1.0, 1920, 1080), 1U);
  EXPECT_EQ(output_zoom_for(1920, 1080, 2.0, 960, 540), 4U);
  EXPECT_EQ(output_zoom_for(800, 600, 1.0, 1920, 1080), 1U);
  EXPECT_EQ(output_zoom_for(3840, 2160, nan, 1920, 1080), 1U);
  EXPECT_EQ(output_zoom_for(3840, 2160, 1.0, 0, 1080), 1U);
}

TEST(ViewSize, EvenDevicePixels) {
  // 1280 logical pixels at scale 1.5 are 1920 device pixels, and 1e12 clamps to the largest even
  // 32-bit value.
  EXPECT_EQ(even_device_pixels(1280, 1.5), 1920U);
  EXPECT_EQ(even_device_pixels(1279.6, 1.0), 1280U);
  EXPECT_EQ(even_device_pixels(1920.6, 1.0), 1920U);  // 1921, made even
  EXPECT_EQ(even_device_pixels(-5, 1.0), 0U);
  EXPECT_EQ(even_device_pixels(nan, 1.0), 0U);
  EXPECT_EQ(even_device_pixels(1e12, 1.0), 4294967294U);
}

TEST(IntrinsicSize, DevicePixelsOverTheScale) {
  EXPECT_EQ(intrinsic_length(2560, 2.0), 1280);
  EXPECT_EQ(intrinsic_length(1600, 2.0), 800);
  EXPECT_EQ(intrinsic_length(0, 1.0), 0);
  EXPECT_EQ(intrinsic_length(1920, 0.0), std::numeric_limits<int>::max());
  EXPECT_EQ(intrinsic_length(1920, nan), 0);
}

}  // namespace
}  // namespace ovrin::ui
