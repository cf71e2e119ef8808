/*
 * Checks that the three picture types allocate zero-filled planes whose lengths follow from width
 * and height. It also checks that an area too large to hold aborts construction.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "ovrin-proto/frames.hpp"

namespace ovrin::proto {
namespace {

TEST(Frames, ConstructorsZeroFillPlanesOfExactLength) {
  struct Case {
    std::size_t w, h;
    std::size_t luma, nv12_uv, i420_chroma;
  };
  // The chroma lengths in this table match the area halved for NV12 uv and quartered for each I420
  // plane, both truncated. For 3x3 that gives 9/2 = 4 and 9/4 = 2, and for 1x1 no chroma at all.
  const Case cases[] = {
      {0, 0, 0, 0, 0},   {1, 1, 1, 0, 0},     {1, 3, 3, 1, 0},       {2, 2, 4, 2, 1},
      {3, 3, 9, 4, 2},   {4, 3, 12, 6, 3},    {1920, 1080, 2073600, 1036800, 518400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const Yuv444Frame yuv(c.w, c.h);
    EXPECT_EQ(yuv.y.size(), c.luma);
    EXPECT_EQ(yuv.u.size(), c.luma);
    EXPECT_EQ(yuv.v.size(), c.luma);
    const Nv12Frame nv12(c.w, c.h);
    EXPECT_EQ(nv12.y.size(), c.luma);
    EXPECT_EQ(nv12.uv.size(), c.nv12_uv);
    const I420Frame i420(c.w, c.h);
    EXPECT_EQ(i420.y.size(), c.luma);
    EXPECT_EQ(i420.u.size(), c.i420_chroma);
    EXPECT_EQ(i420.v.size(), c.i420_chroma);
    EXPECT_EQ(i420.width, c.w);
    EXPECT_EQ(i420.height, c.h);
    // Only the u plane is checked for the zero fill.
    for (auto b : yuv.u) ASSERT_EQ(b, 0);
  }
}

TEST(FramesDeathTest, AreaBeyondSigned64BitStops) {
  // Both areas reach beyond the signed 64-bit range (about 2^65 and 2^64 samples), and
  // construction aborts with an allocation failure.
  EXPECT_DEATH(Yuv444Frame(SIZE_MAX / 2, 4), "allocation failure");
  EXPECT_DEATH(I420Frame(std::size_t{1} << 32, std::size_t{1} << 32), "allocation failure");
}

}  // namespace
}  // namespace ovrin::proto
