/*
 * Checks psnr against a table of byte pairs. Empty input and the largest error give 0, identical
 * samples give 99, and only the common prefix of unequal lengths is compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ovrin-proto/psnr.hpp"

namespace ovrin::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Psnr, Cases) {
  struct Case {
    Bytes a, b;
    double expected;
  };
  const Case cases[] = {
      {{}, {}, 0.0},
      {{1, 2, 3}, {1, 2, 3}, 99.0},
      {{0}, {255}, 0.0},
      {{1, 2, 3}, {1, 2}, 99.0},           // only the common prefix counts
      {{10, 20}, {10, 20, 250, 0}, 99.0},
      {{0, 0}, {0, 2}, 10.0 * std::log10(65025.0 / 2.0)},
      {{5}, {}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(psnr(c.a, c.b), c.expected);
  }
}

}  // namespace
}  // namespace ovrin::proto
