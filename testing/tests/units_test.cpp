/*
 * Checks that parse_rate and parse_schedule accept valid text with the expected values and refuse
 * every malformed input shown.
 */
#include "throttle-relay/units.hpp"

#include <gtest/gtest.h>

namespace ovrin::testing {
namespace {

TEST(ParseRate, AcceptsPlainAndSuffixedRates) {
  struct Case {
    const char* text;
    std::uint64_t bps;
  };
  // The suffixes scale by thousands, and fractions are allowed: "1.5M" is 1.5 × 1,000,000 =
  // 1,500,000 bit/s.
  for (const auto& c : {Case{"0", 0}, Case{"1500000", 1'500'000}, Case{"500k", 500'000},
                        Case{"1.5M", 1'500'000}, Case{"50M", 50'000'000}, Case{"2G", 2'000'000'000}}) {
    auto rate = parse_rate(c.text);
    ASSERT_TRUE(rate.has_value()) << c.text << ": " << rate.error();
    EXPECT_EQ(*rate, c.bps) << c.text;
  }
}

TEST(ParseRate, RefusesWhatIsNotARate) {
  for (const char* text : {"", "M", "-5M", "5 M", "5Mbit", "abc", "0.0000001", "nan", "1e20"}) {
    EXPECT_FALSE(parse_rate(text).has_value()) << text;
  }
}

TEST(ParseSchedule, ReadsStepsInOrder) {
  // Each step is "seconds:rate", steps are separated by commas, and the time may be fractional.
  auto steps = parse_schedule("0:50M,10:5M,20.5:50M");
  ASSERT_TRUE(steps.has_value()) << steps.error();
  ASSERT_EQ(steps->size(), 3U);
  EXPECT_EQ((*steps)[1].rate_bps, 5'000'000U);
  EXPECT_DOUBLE_EQ((*steps)[2].at_s, 20.5);
}

TEST(ParseSchedule, RefusesMalformedSchedules) {
  // These cover no steps, a step without a time, a trailing or empty step, and a time that goes
  // backwards (10 then 5).
  for (const char* text : {"", "50M", "0:50M,", "10:5M,5:1M", "x:5M", "0:fast", "0:5M,,1:2M"}) {
    EXPECT_FALSE(parse_schedule(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace ovrin::testing
