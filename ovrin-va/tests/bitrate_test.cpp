#include "ovrin-va/bitrate.hpp"

#include <gtest/gtest.h>

namespace ovrin::va {
namespace {

TEST(DefaultBitrate, TenthOfPixelRateCappedAt80Mbit) {
  EXPECT_EQ(default_bitrate(640, 360, 60), 1'382'400u);
  EXPECT_EQ(default_bitrate(1920, 1080, 60), 12'441'600u);
  EXPECT_EQ(default_bitrate(7680, 4320, 60), 80'000'000u);
  EXPECT_EQ(default_bitrate(0, 1080, 60), 0u);
  // The product needs more than 32 bits, and with these sides more than 64.
  EXPECT_EQ(default_bitrate(65536, 65536, 1), 80'000'000u);
  EXPECT_EQ(default_bitrate(4294967295u, 4294967295u, 4294967295u), 80'000'000u);
}

}  // namespace
}  // namespace ovrin::va
