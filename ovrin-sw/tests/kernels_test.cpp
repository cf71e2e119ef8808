/*
 * Tests the per-row colour kernels and the frame converters built on them. The tests check fixed
 * forward and inverse values on every available instruction set, including inputs outside the
 * nominal range. They also check the I420 rule that each 2x2 block's chroma is that of its
 * top-left pixel. Further tests check byte-for-byte agreement of the vector kernels with the
 * portable ones at every width from 1 to 100, and that every kernel stops on output or input rows
 * too short for the call.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "isas.hpp"
#include "ovrin-sw/convert.hpp"
#include "ovrin-sw/kernels.hpp"

namespace ovrin::sw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The pixel repeated across a row long enough for the vector paths and their tails.
constexpr std::size_t kRow = 37;

TEST(FixedPointKernels, ForwardPrimariesOnEveryPath) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Limited-range values: black gives 16,128,128 and white gives 235,128,128. The rest are the
  // saturated primaries and one mixed colour.
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},   {255, 255, 255, 235, 128, 128}, {0, 0, 255, 63, 102, 240},
      {255, 0, 0, 32, 240, 118}, {0, 255, 0, 173, 42, 26},       {17, 170, 0, 121, 78, 59},
  };
  for (const Isa isa : testing_isas::available()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << isa_name(isa) << " bgr " << +c.b << "," << +c.g << ","
                                      << +c.r);
      Bytes bgra;
      // The pixel is repeated kRow = 37 times with alpha 0, so the vector steps and their tail
      // both see it.
      for (std::size_t i = 0; i < kRow; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 0});
      Bytes y(kRow), u(kRow), v(kRow);
      luma_row(isa, bgra, y);
      chroma_row(isa, bgra, kRow, 1, u, v);
      EXPECT_EQ(y, Bytes(kRow, c.y));
      EXPECT_EQ(u, Bytes(kRow, c.u));
      EXPECT_EQ(v, Bytes(kRow, c.v));
    }
  }
}

TEST(FixedPointKernels, InverseIncludingClampedInputsOnEveryPath) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 4> bgra;
  };
  // The last two cases lie outside the nominal range, and their results are clamped to 0..255.
  // Alpha is always 255.
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},
      {235, 128, 128, {255, 255, 255, 255}},
      {255, 255, 255, {255, 184, 255, 255}},
      {0, 0, 0, {0, 77, 0, 255}},
  };
  for (const Isa isa : testing_isas::available()) {
    for (const bool upsample : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << isa_name(isa) << " upsample " << upsample << " yuv "
                                        << +c.y << "," << +c.u << "," << +c.v);
        // The width is even, so upsampling halves the chroma rows to 19 samples.
        const std::size_t width = 38;
        const std::size_t chroma = upsample ? width / 2 : width;
        Bytes out(width * 4);
        output_row(isa, Bytes(width, c.y), Bytes(chroma, c.u), Bytes(chroma, c.v), upsample, out);
        for (std::size_t x = 0; x < width; ++x) {
          ASSERT_EQ((std::array{out[4 * x], out[4 * x + 1], out[4 * x + 2], out[4 * x + 3]}),
                    c.bgra)
              << "pixel " << x;
        }
      }
    }
  }
}

TEST(FixedPointKernels, I420ChromaComesFromTheTopLeftPixelOnly) {
  // 2x2 blocks whose four pixels differ; only the top-left one may decide the chroma.
  const std::size_t w = 40;
  const std::size_t h = 2;
  Bytes bgra(w * h * 4);
  // The bytes are i * 29 + 3 wrapped to 8 bits, so neighbouring pixels and channels differ.
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 29 + 3);
  // This copy zeroes the odd pixels of the top row and whites out the bottom row. Identical chroma
  // then means that only the even top-row pixels were read.
  Bytes top_left_only = bgra;
  for (std::size_t x = 1; x < w; x += 2) {
    for (std::size_t c = 0; c < 4; ++c) top_left_only[4 * x + c] = 0;  // top-right pixels
  }
  for (std::size_t x = 0; x < w; ++x) {
    for (std::size_t c = 0; c < 4; ++c) top_left_only[(w + x) * 4 + c] = 255;  // bottom row
  }
  for (const Isa isa : testing_isas::available()) {
    SCOPED_TRACE(isa_name(isa));
    WorkerPool one(1);
    const Exec exec{&one, isa};
    // The stride is w * 4, so rows are packed without padding.
    const I420Frame a = bgra_to_i420(bgra, w * 4, w, h, exec);
    const I420Frame b = bgra_to_i420(top_left_only, w * 4, w, h, exec);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.v, b.v);
    const Yuv444Frame full = bgra_to_yuv444(bgra, w * 4, w, h, exec);
    // The I420 sample j must equal the 4:4:4 chroma at column 2j, the block's top-left pixel.
    for (std::size_t j = 0; j < w / 2; ++j) {
      ASSERT_EQ(a.u[j], full.u[2 * j]);
      ASSERT_EQ(a.v[j], full.v[2 * j]);
    }
  }
}

TEST(FixedPointKernels, VectorKernelsGiveThePortableBytesAtEveryWidth) {
  // Every length of tail after the 32- and 16-pixel vector steps, and rows the vector
  // steps cover whole. The buffers are exactly as long as the row: reading past it shows
  // up under the sanitizers.
  std::mt19937 rng(3);
  const auto noise = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  for (const Isa isa : testing_isas::available()) {
    for (std::size_t width = 1; width <= 100; ++width) {
      SCOPED_TRACE(testing::Message() << isa_name(isa) << " width " << width);
      const Bytes bgra = noise(width * 4);
      Bytes y(width), y_ref(width);
      luma_row(isa, bgra, y);
      luma_row(Isa::Portable, bgra, y_ref);
      EXPECT_EQ(y, y_ref);
      for (const int step : {1, 2}) {
        // Step 2 takes pixels 0, 2, 4 and so on. For example, width 5 gives (5 + 1) / 2 = 3
        // samples.
        const std::size_t count = step == 1 ? width : (width + 1) / 2;
        Bytes u(count), v(count), u_ref(count), v_ref(count);
        chroma_row(isa, bgra, width, step, u, v);
        chroma_row(Isa::Portable, bgra, width, step, u_ref, v_ref);
        EXPECT_EQ(u, u_ref) << "step " << step;
        EXPECT_EQ(v, v_ref) << "step " << step;
        if (step == 1) {
          Bytes y1(width), u1(width), v1(width);
          luma_chroma_row(isa, bgra, y1, u1, v1);
          EXPECT_EQ(y1, y_ref);
          EXPECT_EQ(u1, u_ref);
          EXPECT_EQ(v1, v_ref);
        }
      }
      for (const bool upsample : {false, true}) {
        // Upsampling needs an even width, so each chroma sample serves exactly two pixels.
        if (upsample && width % 2 != 0) continue;
        const std::size_t chroma = upsample ? width / 2 : width;
        const Bytes yy = noise(width);
        const Bytes u = noise(chroma);
        const Bytes v = noise(chroma);
        Bytes out(width * 4), out_ref(width * 4);
        output_row(isa, yy, u, v, upsample, out);
        output_row(Isa::Portable, yy, u, v, upsample, out_ref);
        EXPECT_EQ(out, out_ref) << "upsample " << upsample;
      }
    }
  }
}

TEST(FixedPointKernelsDeathTest, RowsTooShortStop) {
  // Other tests of the binary may have started pool threads: fork a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes y(8);
  Bytes v(8);
  // Eight luma outputs need 8 × 4 = 32 BGRA bytes; 31 is one short.
  EXPECT_DEATH(luma_row(Isa::Portable, Bytes(31), y), "too short");
  Bytes short_u(3);
  // Width 8 with step 2 needs 4 chroma samples, but U holds 3.
  EXPECT_DEATH(chroma_row(Isa::Portable, Bytes(32), 8, 2, short_u, v), "too short");
  Bytes u(8);
  EXPECT_DEATH(luma_chroma_row(Isa::Portable, Bytes(31), y, u, v), "too short");
  EXPECT_DEATH(luma_chroma_row(Isa::Portable, Bytes(32), y, short_u, v), "too short");
  Bytes out(32);
  // Eight upsampled pixels need 4 chroma samples, but U holds only 3.
  EXPECT_DEATH(output_row(Isa::Portable, Bytes(8), Bytes(3), Bytes(4), true, out), "too short");
}

}  // namespace
}  // namespace ovrin::sw
