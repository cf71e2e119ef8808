/*
 * Tests the split of a 4:4:4 picture into a main and an aux 4:2:0 picture, in interleaved NV12 and
 * planar I420 forms, and its exact recombination. It also tests the single 4:2:0 reduction and its
 * repeat back to 4:4:4. The last tests cover the aborts on odd or mismatched sizes and short
 * planes. The 2x2 case pins where each sample of a chroma block lands, and the random-size case
 * checks that both forms carry the same samples.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ovrin-proto/dual420.hpp"
#include "test_pictures.hpp"

namespace ovrin::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_pictures::random_yuv444;

TEST(Dual420, TwoByTwoPictureSplitsIntoItsDocumentedPlaces) {
  Yuv444Frame f(2, 2);
  f.y = {1, 2, 3, 4};
  f.u = {'a', 'b', 'c', 'd'};
  f.v = {'e', 'f', 'g', 'h'};
  // In a 2x2 block, the top-left u,v pair goes to main.uv and the top-right pair to aux.uv. The
  // bottom row of u, then the bottom row of v, fill aux.y.
  const auto [main, aux] = split_dual420(f);
  EXPECT_EQ(main.y, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(main.uv, (Bytes{'a', 'e'}));
  EXPECT_EQ(aux.uv, (Bytes{'b', 'f'}));
  EXPECT_EQ(aux.y, (Bytes{'c', 'd', 'g', 'h'}));

  // The planar form holds the same samples, with u and v in separate planes instead of
  // interleaved.
  const auto planar = split_yuv444_to_i420_pair(f);
  EXPECT_EQ(planar.main.u, Bytes{'a'});
  EXPECT_EQ(planar.main.v, Bytes{'e'});
  EXPECT_EQ(planar.aux.u, Bytes{'b'});
  EXPECT_EQ(planar.aux.v, Bytes{'f'});
  EXPECT_EQ(planar.aux.y, aux.y);

  // Recombining puts every sample back in its place, so the split loses nothing.
  const Yuv444Frame back = recombine_dual420(main, aux);
  EXPECT_EQ(back.y, f.y);
  EXPECT_EQ(back.u, f.u);
  EXPECT_EQ(back.v, f.v);
}

TEST(Dual420, RecombineOfSplitIsExactAndPlanarMatchesNv12) {
  // Sizes include the empty picture and strips with a single chroma row or column, so width and
  // height handling are tested apart.
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 0}, {2, 2}, {4, 6}, {18, 10},
                                                       {64, 2}, {2, 64}, {66, 34}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    // The seed depends on the size, so each case gets different samples. For example, 18x10 uses
    // 18*131+10 = 2368.
    const Yuv444Frame f = random_yuv444(w, h, static_cast<std::uint32_t>(w * 131 + h));
    const Nv12Pair nv12 = split_dual420(f);
    ASSERT_EQ(nv12.main.width, w);
    ASSERT_EQ(nv12.aux.height, h);
    const Yuv444Frame back = recombine_dual420(nv12.main, nv12.aux);
    EXPECT_EQ(back.y, f.y);
    EXPECT_EQ(back.u, f.u);
    EXPECT_EQ(back.v, f.v);

    // The planar pair carries every sample where the NV12 pair does.
    const I420Pair i420 = split_yuv444_to_i420_pair(f);
    EXPECT_EQ(i420.main.y, nv12.main.y);
    EXPECT_EQ(i420.aux.y, nv12.aux.y);
    for (std::size_t i = 0; i < h / 2; ++i) {
      for (std::size_t j = 0; j < w / 2; ++j) {
        // An NV12 uv row holds w bytes of interleaved pairs, while an I420 chroma row holds w/2
        // bytes. For w = 4, chroma (1,1) is planar index 3 and interleaved indices 6 and 7.
        ASSERT_EQ(i420.main.u[i * w / 2 + j], nv12.main.uv[i * w + 2 * j]);
        ASSERT_EQ(i420.main.v[i * w / 2 + j], nv12.main.uv[i * w + 2 * j + 1]);
        ASSERT_EQ(i420.aux.u[i * w / 2 + j], nv12.aux.uv[i * w + 2 * j]);
        ASSERT_EQ(i420.aux.v[i * w / 2 + j], nv12.aux.uv[i * w + 2 * j + 1]);
      }
    }
  }
}

TEST(Dual420, Single420KeepsTopLeftChromaAndRepeatFillsTheBlock) {
  Yuv444Frame f(4, 2);
  f.y = {1, 2, 3, 4, 5, 6, 7, 8};
  f.u = {10, 11, 12, 13, 14, 15, 16, 17};
  f.v = {20, 21, 22, 23, 24, 25, 26, 27};
  // Each 2x2 block keeps only its top-left chroma. Top-row u 10,11,12,13 gives 10 and 12, which
  // interleave with v as 10,20,12,22, the same as the dual split's main uv.
  const Nv12Frame single = yuv444_to_single420(f);
  EXPECT_EQ(single.y, f.y);
  EXPECT_EQ(single.uv, (Bytes{10, 20, 12, 22}));
  EXPECT_EQ(single.uv, split_dual420(f).main.uv);

  // The repeat copies each chroma sample over its whole 2x2 block, so u 10 covers columns 0 and 1
  // of both rows.
  const Yuv444Frame repeated = nv12_to_yuv444(single);
  EXPECT_EQ(repeated.y, f.y);
  EXPECT_EQ(repeated.u, (Bytes{10, 10, 12, 12, 10, 10, 12, 12}));
  EXPECT_EQ(repeated.v, (Bytes{20, 20, 22, 22, 20, 20, 22, 22}));
}

TEST(Dual420, RepeatingOddSizedNv12LeavesLastRowAndColumnAtZero) {
  Nv12Frame f(3, 3);
  f.y = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  f.uv = {50, 60, 70, 80};
  // A 3x3 picture has one full 2x2 block. The first uv pair 50,60 fills it, the odd last row and
  // column keep their zero fill, and 70 and 80 appear nowhere in the output.
  const Yuv444Frame out = nv12_to_yuv444(f);
  EXPECT_EQ(out.y, f.y);
  EXPECT_EQ(out.u, (Bytes{50, 50, 0, 50, 50, 0, 0, 0, 0}));
  EXPECT_EQ(out.v, (Bytes{60, 60, 0, 60, 60, 0, 0, 0, 0}));
}

TEST(Dual420DeathTest, OddSidesStopWithDimensionsMustBeEven) {
  const Yuv444Frame odd_height(4, 3);
  const Yuv444Frame odd_width(3, 4);
  // An odd height or an odd width aborts the NV12 split, the planar split and recombination alike.
  EXPECT_DEATH((void)split_dual420(odd_height), "dimensions must be even");
  EXPECT_DEATH((void)split_dual420(odd_width), "dimensions must be even");
  EXPECT_DEATH((void)split_yuv444_to_i420_pair(odd_height), "dimensions must be even");
  const Nv12Frame nv12(4, 3);
  EXPECT_DEATH((void)recombine_dual420(nv12, nv12), "dimensions must be even");
}

TEST(Dual420DeathTest, MalformedInputsStop) {
  Yuv444Frame short_plane(4, 4);
  // A v plane one byte short of 4*4 = 16 aborts the split.
  short_plane.v.resize(15);
  EXPECT_DEATH((void)split_dual420(short_plane), "plane shorter");
  const Nv12Frame main(4, 4);
  const Nv12Frame aux(4, 2);
  // A main and an aux picture of different heights cannot be recombined.
  EXPECT_DEATH((void)recombine_dual420(main, aux), "differ in size");
}

}  // namespace
}  // namespace ovrin::proto
