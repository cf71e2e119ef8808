#include "hypr-ipc/monitor_mode.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace hypr::ipc {

void PrintTo(const ModeSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(AlignSizeToScale, TableOfScales) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    ModeSize want;
  };
  const Case cases[] = {
      {1921, 1081, 1.5F, {1920, 1080}},   // n = 2, step 3 doubled to 6
      {5, 5, 1.5F, {6, 6}},               // never below one step
      {1001, 701, 1.1F, {1001, 701}},     // no n up to 8: unchanged
      {1921, 1081, 1.0F, {1920, 1080}},   // step 2: even sides
      {1921, 1081, 2.0F, {1920, 1080}},   // step 2
      {1925, 1085, 1.25F, {1920, 1080}},  // n = 4, step 5 doubled to 10
      {1925, 1085, 1.6F, {1920, 1080}},   // n = 5, step 8
      {1925, 1085, 1.75F, {1918, 1078}},  // n = 4, step 7 doubled to 14
      {3, 1, 4.0F, {4, 4}},               // step 4, at least one step
      {2, 2, 1.5F, {6, 6}},               // the client's device-pixel step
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

}  // namespace
}  // namespace hypr::ipc
