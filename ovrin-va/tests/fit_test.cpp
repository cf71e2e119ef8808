#include "ovrin-va/fit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace ovrin::va {

void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }

namespace {

struct FitCase {
  std::uint32_t w, h, max_w, max_h;
  Size want;
};

TEST(FitToEncoderMax, TableOfSizes) {
  constexpr std::uint32_t u32_max = 4294967295u;
  const FitCase cases[] = {
      // Fits: unchanged, odd sides included.
      {1920, 1080, 4096, 4096, {1920, 1080}},
      {1921, 1081, 4096, 4096, {1921, 1081}},
      // Exactly the rounded maxima.
      {3840, 2160, 3840, 2160, {3840, 2160}},
      {5120, 2880, 3840, 2160, {3840, 2160}},
      // Width ratio 1920/1921 is the smaller one: width lands on 1920 exactly,
      // 1081 * ratio = 1080.44 floors to 1080.
      {1921, 1081, 1920, 1088, {1920, 1080}},
      // Maxima round down to 992 x 992 first; 1000 * 0.3306 = 330.66 floors to 330.
      {3000, 1000, 1000, 1000, {992, 330}},
      // 1090 is within 1095 but not within 1088 (the rounded maximum).
      {1920, 1090, 1920, 1095, {1916, 1088}},
      // Maxima below 16 round to 0: everything collapses to the 2 x 2 floor.
      {1920, 1080, 15, 4096, {2, 2}},
      {1, 1, 8, 8, {2, 2}},
      // A side of 0 divides as 1 and stays at the floor of 2.
      {0, 5000, 4096, 4096, {2, 4096}},
      // Odd results go down to even.
      // 1003 * 992 / 3000 = 331.67 floors to 331, odd, so 330.
      {3000, 1003, 1000, 1000, {992, 330}},
      // A very thin picture: the short side would round to 0, it becomes 2.
      {100000, 3, 4096, 4096, {4096, 2}},
      // Largest inputs do not overflow.
      {u32_max, u32_max, 4096, 2160, {2160, 2160}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " max " << c.max_w << "x"
                                    << c.max_h);
    EXPECT_EQ(fit_to_encoder_max(c.w, c.h, c.max_w, c.max_h), c.want);
  }
}

}  // namespace
}  // namespace ovrin::va
