#include <gtest/gtest.h>

#include <string>

#include "ovrin-log/rate_limit.hpp"

namespace ovrin::log {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

TEST(RateLimit, TheFirstFewPassThenOneAnIntervalWithTheCountHeldBack) {
  RateLimit limit(3, 1s);
  const Clock::time_point t0{};
  std::string seen;
  const auto at = [&](Clock::duration when) {
    const auto verdict = limit.admit(t0 + when);
    seen += verdict.log ? std::to_string(verdict.suppressed) : std::string("-");
  };
  for (int i = 0; i < 5; ++i) at(0ms);  // a burst
  at(999ms);
  at(1000ms);  // one interval after the last line logged
  at(1500ms);
  at(1999ms);
  at(2000ms);
  at(10s);  // after a quiet spell nothing was held back
  EXPECT_EQ(seen, "000---3--20");
}

TEST(RateLimit, AFloodLogsAFewLinesAndHidesNothingTheFilterShows) {
  const Target target{"ovrin::net"};
  RateLimit limit;
  init(*parse_filter("warn"), false);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100000; ++i) limit.warn(target, "decode error; requesting keyframe", kv("frame", i));
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (const char c : out) lines += c == '\n';
  // Far fewer lines than occurrences however slowly the loop ran.
  EXPECT_GE(lines, RateLimit::kBurst);
  EXPECT_LT(lines, RateLimit::kBurst + 100) << out.substr(0, 2000);
  EXPECT_NE(out.find("decode error; requesting keyframe frame=0\n"), std::string::npos) << out.substr(0, 2000);

  // Occurrences the filter hides are not counted, so the next one shown is whole.
  RateLimit hidden(1, 1h);
  init(*parse_filter("error"), false);
  hidden.warn(target, "hidden");
  init(*parse_filter("warn"), false);
  ::testing::internal::CaptureStderr();
  hidden.warn(target, "shown");
  hidden.warn(target, "held back");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("shown\n"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::log
