#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ovrin-proto/scale.hpp"

namespace ovrin::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A tightly packed picture whose pixel (x, y) has all four channels equal to `value(x, y)`.
template <class F>
Bytes grey(std::size_t w, std::size_t h, F value) {
  Bytes out(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < 4; ++c) out[(y * w + x) * 4 + c] = value(x, y);
    }
  }
  return out;
}

TEST(ScaleBgraArea, HalvingAveragesEachBlockRoundingHalvesUp) {
  // Top-left block 1, 2 / 2, 2 gives (7 + 2) / 4 = 2; others 0, 0 / 0, 1 give 0 and
  // 1, 1 / 2, 2 give (6 + 2) / 4 = 2; 3, 3 / 3, 4 gives (13 + 2) / 4 = 3.
  const std::uint8_t values[4][4] = {{1, 2, 0, 0}, {2, 2, 0, 1}, {1, 1, 3, 3}, {2, 2, 3, 4}};
  const Bytes src = grey(4, 4, [&](std::size_t x, std::size_t y) { return values[y][x]; });
  EXPECT_EQ(scale_bgra_area(src, 4, 4, 2, 2), grey(2, 2, [](std::size_t x, std::size_t y) {
              const std::uint8_t expected[2][2] = {{2, 0}, {2, 3}};
              return expected[y][x];
            }));
}

TEST(ScaleBgraArea, CoverageFollowsTruncatingDivision) {
  // 3x1 to 2x1: column 0 covers source column 0, column 1 covers columns 1 and 2.
  const Bytes src{10, 20, 30, 40, 100, 100, 100, 100, 101, 103, 0, 255};
  EXPECT_EQ(scale_bgra_area(src, 3, 1, 2, 1),
            (Bytes{10, 20, 30, 40, 101, 102, 50, 178}));
  // Enlarging copies the one covering pixel.
  const Bytes one{1, 2, 3, 4};
  EXPECT_EQ(scale_bgra_area(one, 1, 1, 3, 2),
            (Bytes{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
  // Same size is the identity.
  const Bytes noise = grey(5, 3, [](std::size_t x, std::size_t y) {
    return static_cast<std::uint8_t>(x * 37 + y * 91);
  });
  EXPECT_EQ(scale_bgra_area(noise, 5, 3, 5, 3), noise);
}

// Each destination pixel worked out alone from the rule: the rounded mean of the source
// pixels its truncating coverage names.
Bytes scale_by_the_rule(const Bytes& src, std::size_t sw, std::size_t sh, std::size_t dw, std::size_t dh) {
  Bytes out(dw * dh * 4);
  for (std::size_t y = 0; y < dh; ++y) {
    const std::size_t y0 = y * sh / dh;
    const std::size_t y1 = std::max((y + 1) * sh / dh, y0 + 1);
    for (std::size_t x = 0; x < dw; ++x) {
      const std::size_t x0 = x * sw / dw;
      const std::size_t x1 = std::max((x + 1) * sw / dw, x0 + 1);
      const std::size_t n = (y1 - y0) * (x1 - x0);
      for (std::size_t c = 0; c < 4; ++c) {
        std::size_t sum = 0;
        for (std::size_t sy = y0; sy < y1; ++sy) {
          for (std::size_t sx = x0; sx < x1; ++sx) sum += src[(sy * sw + sx) * 4 + c];
        }
        out[(y * dw + x) * 4 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

TEST(ScaleBgraArea, EverySizePairFollowsTheRuleOnNoise) {
  struct Case {
    std::size_t sw, sh, dw, dh;
  };
  // Shrinking by uneven ratios, by large ones (many pixels to a mean), enlarging, mixed.
  const Case cases[] = {{1280, 720, 800, 450}, {97, 61, 13, 7}, {300, 200, 1, 1},
                        {7, 5, 23, 11},        {64, 9, 5, 40},  {33, 33, 32, 32}};
  for (const auto& c : cases) {
    Bytes src(c.sw * c.sh * 4);
    std::uint32_t state = 12345;
    for (auto& byte : src) {
      state = state * 1664525U + 1013904223U;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    EXPECT_EQ(scale_bgra_area(src, c.sw, c.sh, c.dw, c.dh), scale_by_the_rule(src, c.sw, c.sh, c.dw, c.dh))
        << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

// A source read where it lies: whatever sits between its rows is never averaged in.
TEST(ScaleBgraArea, ASourceWithPaddedRowsScalesAsItsPackedCopy) {
  const std::size_t sw = 97, sh = 61, stride = sw * 4 + 20;
  Bytes packed(sw * sh * 4);
  std::uint32_t state = 777;
  for (auto& byte : packed) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  Bytes padded(stride * (sh - 1) + sw * 4, 0xff);
  for (std::size_t y = 0; y < sh; ++y) {
    std::copy_n(packed.begin() + static_cast<std::ptrdiff_t>(y * sw * 4), sw * 4,
                padded.begin() + static_cast<std::ptrdiff_t>(y * stride));
  }
  EXPECT_EQ(scale_bgra_area(padded, stride, sw, sh, 40, 25), scale_bgra_area(packed, sw, sh, 40, 25));
}

TEST(ScaleBgraArea, ZeroDestinationHeightIsEmpty) {
  EXPECT_TRUE(scale_bgra_area({}, 0, 0, 4, 0).empty());
  EXPECT_TRUE(scale_bgra_area(Bytes(16), 2, 2, 4, 0).empty());
}

TEST(ScaleBgraAreaDeathTest, ProgrammingErrorsStop) {
  const Bytes src(2 * 2 * 4);
  EXPECT_DEATH((void)scale_bgra_area(src, 2, 2, 0, 2), "destination width must be non-zero");
  EXPECT_DEATH((void)scale_bgra_area(src, 3, 2, 2, 2), "source buffer too short");
  EXPECT_DEATH((void)scale_bgra_area(src, 4, 2, 2, 1, 1), "source stride shorter than a row");
  EXPECT_DEATH((void)scale_bgra_area(src, 12, 2, 2, 1, 1), "source buffer too short");
  // An empty source cannot feed a non-empty destination.
  EXPECT_DEATH((void)scale_bgra_area({}, 0, 2, 2, 2), "source size must be non-zero");
  EXPECT_DEATH((void)scale_bgra_area({}, 2, 0, 2, 2), "source size must be non-zero");
}

}  // namespace
}  // namespace ovrin::proto
