/*
 * Pins the reference colour conversion between BGRA and full-resolution YUV. It checks single
 * pixels in both directions, agreement between the frame form and the per-pixel form, row stride
 * and padding, zero-height frames, and the aborts for bad sizes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ovrin-proto/colour_reference.hpp"

namespace ovrin::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ColourReference, ForwardPrimaries) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Black becomes Y 16 and white Y 235, both with U and V at 128, so luma uses the limited range.
  // Grey 128 also keeps U and V at 128.
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},       {255, 255, 255, 235, 128, 128}, {0, 0, 255, 63, 102, 240},
      {255, 0, 0, 32, 240, 118},     {0, 255, 0, 173, 42, 26},       {128, 128, 128, 126, 128, 128},
      {17, 170, 0, 121, 78, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bgr " << +c.b << "," << +c.g << "," << +c.r);
    const Yuv p = bgr_to_yuv_reference(c.b, c.g, c.r);
    EXPECT_EQ(p.y, c.y);
    EXPECT_EQ(p.u, c.u);
    EXPECT_EQ(p.v, c.v);
    // The frame conversion computes the same pixel; alpha plays no part.
    const Bytes bgra{c.b, c.g, c.r, 7};
    const Yuv444Frame f = bgra_to_yuv444_reference(bgra, 4, 1, 1);
    EXPECT_EQ(f.y, Bytes{c.y});
    EXPECT_EQ(f.u, Bytes{c.u});
    EXPECT_EQ(f.v, Bytes{c.v});
  }
}

TEST(ColourReference, InverseIncludingClampedInputs) {
  struct Case {
    std::uint8_t y, u, v;
    std::uint8_t b, g, r;
  };
  // Inputs outside the limited range still give valid bytes, so results are clamped to 0..255. Y,
  // U and V of 255 give 255, 184, 255, and all zeros give 0, 77, 0. Alpha comes out as 255 in
  // every case.
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},
      {235, 128, 128, 255, 255, 255},
      {255, 255, 255, 255, 184, 255},
      {0, 0, 0, 0, 77, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "yuv " << +c.y << "," << +c.u << "," << +c.v);
    Yuv444Frame f(1, 1);
    f.y = {c.y};
    f.u = {c.u};
    f.v = {c.v};
    EXPECT_EQ(yuv444_to_bgra_reference(f), (Bytes{c.b, c.g, c.r, 255}));
  }
}

TEST(ColourReference, ReadsRowsAtTheStrideAndIgnoresPadding) {
  // 2x2 pixels in rows of 12 bytes: the last 4 bytes of each row are padding.
  const Bytes bgra{0, 0, 0, 0, 255, 255, 255, 0, 9, 9, 9, 9,
                   0, 0, 255, 0, 255, 0, 0, 0, 9, 9, 9, 9};
  const Yuv444Frame f = bgra_to_yuv444_reference(bgra, 12, 2, 2);
  EXPECT_EQ(f.y, (Bytes{16, 235, 63, 32}));
  EXPECT_EQ(f.u, (Bytes{128, 128, 102, 240}));
  EXPECT_EQ(f.v, (Bytes{128, 128, 240, 118}));
  // The last row needs only width x 4 bytes.
  const Bytes trimmed(bgra.begin(), bgra.end() - 4);
  EXPECT_EQ(bgra_to_yuv444_reference(trimmed, 12, 2, 2).y, f.y);
}

TEST(ColourReference, ZeroHeightGivesEmptyOutput) {
  const Yuv444Frame f = bgra_to_yuv444_reference({}, 16, 4, 0);
  EXPECT_TRUE(f.y.empty());
  EXPECT_EQ(f.width, 4u);
  EXPECT_TRUE(yuv444_to_bgra_reference(Yuv444Frame(4, 0)).empty());
}

TEST(ColourReferenceDeathTest, ProgrammingErrorsStop) {
  // With stride 16, width 4 and height 2, the input needs 16 + 4 × 4 = 32 bytes, one more than
  // this buffer holds.
  const Bytes bgra(4 * 4 * 2 - 1);
  EXPECT_DEATH((void)bgra_to_yuv444_reference(bgra, 16, 4, 2), "too short");
  EXPECT_DEATH((void)bgra_to_yuv444_reference(bgra, 16, 0, 2), "width must be non-zero");
  EXPECT_DEATH((void)yuv444_to_bgra_reference(Yuv444Frame(0, 2)), "width must be non-zero");
}

}  // namespace
}  // namespace ovrin::proto
