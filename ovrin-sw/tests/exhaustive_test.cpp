// Every 8-bit input of both conversions, against the floating-point reference, and every
// instruction set's kernels against the portable ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include <tbb/parallel_for.h>

#include "isas.hpp"
#include "ovrin-proto/colour_reference.hpp"
#include "ovrin-sw/kernels.hpp"

namespace ovrin::sw {
namespace {

// 256 × 256 entries: the index carries two channel values, one in its low byte and one in its high
// byte. The 256 parallel iterations supply the third channel, so each test covers all 16,777,216
// triples.
constexpr std::size_t kPlane = 65536;  // one first byte, every value of the other two

// Computed in int, so 3 and 250 give 247 rather than a wrapped unsigned difference.
int distance(std::uint8_t a, std::uint8_t b) { return std::abs(int{a} - int{b}); }

// Each task fixes red and builds one 65536-pixel row with blue from the low byte and green from
// the high byte. It converts the row, then counts separately the pixels more than one code from
// the reference and the pixels outside the nominal 16..235 luma and 16..240 chroma ranges.
TEST(ExhaustiveColour, ForwardWithinOneOfReferenceAndInNominalRange) {
  for (const Isa isa : testing_isas::available()) {
    SCOPED_TRACE(isa_name(isa));
    std::atomic<long> bad_distance{0};
    std::atomic<long> bad_range{0};
    // Tasks run at once, so the shared totals are atomics and every task keeps its own counters.
    tbb::parallel_for(0, 256, [&](int r) {
      std::vector<std::uint8_t> bgra(kPlane * 4);
      for (std::size_t i = 0; i < kPlane; ++i) {
        bgra[4 * i] = static_cast<std::uint8_t>(i & 0xff);  // B
        bgra[4 * i + 1] = static_cast<std::uint8_t>(i >> 8);  // G
        bgra[4 * i + 2] = static_cast<std::uint8_t>(r);
        bgra[4 * i + 3] = 0;
      }
      std::vector<std::uint8_t> y(kPlane), u(kPlane), v(kPlane);
      luma_row(isa, bgra, y);
      // Step 1 gives one U and V per pixel, so each pixel's chroma can be checked against the
      // reference for that same pixel.
      chroma_row(isa, bgra, kPlane, 1, u, v);
      long far = 0;
      long out = 0;
      for (std::size_t i = 0; i < kPlane; ++i) {
        const auto ref = ovrin::proto::bgr_to_yuv_reference(bgra[4 * i], bgra[4 * i + 1],
                                                            bgra[4 * i + 2]);
        // A bool adds as 0 or 1, so a pixel with all three channels off still counts once.
        far += distance(y[i], ref.y) > 1 || distance(u[i], ref.u) > 1 || distance(v[i], ref.v) > 1;
        out += y[i] < 16 || y[i] > 235 || u[i] < 16 || u[i] > 240 || v[i] < 16 || v[i] > 240;
      }
      // One atomic add per counter per task, after the row is done.
      bad_distance += far;
      bad_range += out;
    });
    EXPECT_EQ(bad_distance.load(), 0) << "pixels more than one code from the reference";
    EXPECT_EQ(bad_range.load(), 0) << "pixels outside 16..235 / 16..240";
  }
}

// Each task fixes Y, with U from the low byte and V from the high byte of the index. Over all
// tasks every (Y, U, V) triple is converted, including values outside the nominal range, and alpha
// must come out 255.
TEST(ExhaustiveColour, InverseWithinOneOfReference) {
  for (const Isa isa : testing_isas::available()) {
    SCOPED_TRACE(isa_name(isa));
    std::atomic<long> bad_distance{0};
    tbb::parallel_for(0, 256, [&](int yv) {
      const std::vector<std::uint8_t> y(kPlane, static_cast<std::uint8_t>(yv));
      std::vector<std::uint8_t> u(kPlane), v(kPlane);
      for (std::size_t i = 0; i < kPlane; ++i) {
        u[i] = static_cast<std::uint8_t>(i & 0xff);
        v[i] = static_cast<std::uint8_t>(i >> 8);
      }
      std::vector<std::uint8_t> bgra(kPlane * 4);
      output_row(isa, y, u, v, false, bgra);
      long far = 0;
      for (std::size_t i = 0; i < kPlane; ++i) {
        const auto ref = ovrin::proto::yuv_to_bgr_reference(y[i], u[i], v[i]);
        far += distance(bgra[4 * i], ref.b) > 1 || distance(bgra[4 * i + 1], ref.g) > 1 ||
               distance(bgra[4 * i + 2], ref.r) > 1 || bgra[4 * i + 3] != 255;
      }
      bad_distance += far;
    });
    EXPECT_EQ(bad_distance.load(), 0) << "pixels more than one code from the reference";
  }
}

// A row with every blue and green beside the given red, and alpha varying: one pixel per
// value, or with `spread` two, the value at the even pixel and its complement after it.
std::vector<std::uint8_t> every_blue_green(int r, bool spread) {
  // With spread the row has 131072 pixels. For value 0x1234 and r = 5, the even pixel is B 0x34, G
  // 0x12, R 5, and the odd pixel after it is B 0xCB, G 0xED, R 250.
  const std::size_t per_value = spread ? 2 : 1;
  std::vector<std::uint8_t> bgra(kPlane * per_value * 4);
  for (std::size_t i = 0; i < kPlane * per_value; ++i) {
    const std::size_t value = i / per_value;
    const bool complement = i % per_value == 1;
    const auto byte = [&](std::size_t b) { return static_cast<std::uint8_t>(complement ? 255 - b : b); };
    bgra[4 * i] = byte(value & 0xff);
    bgra[4 * i + 1] = byte(value >> 8);
    bgra[4 * i + 2] = byte(static_cast<std::size_t>(r));
    // The cast wraps i * 7 mod 256, so alpha differs between neighbouring pixels.
    bgra[4 * i + 3] = static_cast<std::uint8_t>(i * 7);
  }
  return bgra;
}

std::vector<Isa> vector_isas() {
  std::vector<Isa> out = testing_isas::available();
  // available() always puts Isa::Portable first. Without AVX2 the list ends up empty and the
  // vector tests check nothing.
  out.erase(out.begin());  // the portable kernels themselves
  return out;
}

TEST(ExhaustiveColour, VectorForwardKernelsGiveThePortableBytesForEveryInput) {
  for (const Isa isa : vector_isas()) {
    SCOPED_TRACE(isa_name(isa));
    std::atomic<long> differing{0};
    tbb::parallel_for(0, 256, [&](int r) {
      // Step 1 and luma read every pixel; step 2 reads the even pixels of a row twice as long.
      for (const int step : {1, 2}) {
        const std::vector<std::uint8_t> bgra = every_blue_green(r, step == 2);
        // For step 2 the row is twice kPlane long, and U and V get one sample per pixel pair, so
        // they stay kPlane long.
        const std::size_t width = kPlane * static_cast<std::size_t>(step);
        std::vector<std::uint8_t> y(width), u(kPlane), v(kPlane), y_ref(width), u_ref(kPlane), v_ref(kPlane);
        luma_row(isa, bgra, y);
        luma_row(Isa::Portable, bgra, y_ref);
        chroma_row(isa, bgra, width, step, u, v);
        chroma_row(Isa::Portable, bgra, width, step, u_ref, v_ref);
        // Each vector comparison adds 1, so a row can count up to three times.
        differing += (y != y_ref) + (u != u_ref) + (v != v_ref);
        if (step == 1) {
          // The fused kernel's outputs start from zeros, so bytes left over from the separate
          // kernels cannot make it match.
          std::fill(y.begin(), y.end(), 0);
          std::fill(u.begin(), u.end(), 0);
          std::fill(v.begin(), v.end(), 0);
          luma_chroma_row(isa, bgra, y, u, v);
          differing += (y != y_ref) + (u != u_ref) + (v != v_ref);
        }
      }
    });
    EXPECT_EQ(differing.load(), 0) << "rows where the vector kernels differ";
  }
}

TEST(ExhaustiveColour, VectorOutputKernelGivesThePortableBytesForEveryInput) {
  for (const Isa isa : vector_isas()) {
    SCOPED_TRACE(isa_name(isa));
    std::atomic<long> differing{0};
    // Without upsampling, Y is the constant `first` and the U and V vectors hold every pair once.
    // Over all 256 tasks, every (Y, U, V) triple is converted.
    tbb::parallel_for(0, 256, [&](int first) {
      std::vector<std::uint8_t> u(kPlane), v(kPlane);
      for (std::size_t i = 0; i < kPlane; ++i) {
        u[i] = static_cast<std::uint8_t>(i & 0xff);
        v[i] = static_cast<std::uint8_t>(i >> 8);
      }
      for (const bool upsample : {false, true}) {
        // Upsampled, each (U, V) serves two pixels; over all `first` it meets every Y.
        const std::size_t width = upsample ? 2 * kPlane : kPlane;
        std::vector<std::uint8_t> y(width);
        for (std::size_t x = 0; x < width; ++x) {
          // Upsampled, y[x] is (first + x) mod 256. With first = 0, chroma j serves pixels 2j and
          // 2j + 1 with Y 2j and 2j + 1 mod 256.
          y[x] = static_cast<std::uint8_t>(upsample ? static_cast<std::size_t>(first) + x : static_cast<std::size_t>(first));
        }
        std::vector<std::uint8_t> out(width * 4), ref(width * 4);
        output_row(isa, y, u, v, upsample, out);
        output_row(Isa::Portable, y, u, v, upsample, ref);
        differing += out != ref;
      }
    });
    EXPECT_EQ(differing.load(), 0) << "rows where the vector kernel differs";
  }
}

}  // namespace
}  // namespace ovrin::sw
