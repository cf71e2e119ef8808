#pragma once
// Command-line values of the throttle-relay program: rates such as "50M" and rate
// schedules such as "0:50M,10:5M,20:50M".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ovrin::testing {

// Bits per second from "1500000", "1.5M", "500k", "2G" (decimal multiples); "0" means
// unlimited.
[[nodiscard]] tl::expected<std::uint64_t, std::string> parse_rate(std::string_view text);

struct RateStep {
  double at_s;
  std::uint64_t rate_bps;
};

// "seconds:rate" pairs separated by commas, in non-decreasing time order.
[[nodiscard]] tl::expected<std::vector<RateStep>, std::string> parse_schedule(std::string_view text);

}  // namespace ovrin::testing
