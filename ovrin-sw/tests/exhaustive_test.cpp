// Every 8-bit input of both conversions, against the floating-point reference.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include <tbb/parallel_for.h>

#include "isas.hpp"
#include "ovrin-proto/colour_reference.hpp"
#include "ovrin-sw/kernels.hpp"

namespace ovrin::sw {
namespace {

constexpr std::size_t kPlane = 65536;  // one first byte, every value of the other two

int distance(std::uint8_t a, std::uint8_t b) { return std::abs(int{a} - int{b}); }

TEST(ExhaustiveColour, ForwardWithinOneOfReferenceAndInNominalRange) {
  for (const Isa isa : testing_isas::available()) {
    SCOPED_TRACE(isa_name(isa));
    std::atomic<long> bad_distance{0};
    std::atomic<long> bad_range{0};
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
      chroma_row(isa, bgra, kPlane, 1, u, v);
      long far = 0;
      long out = 0;
      for (std::size_t i = 0; i < kPlane; ++i) {
        const auto ref = ovrin::proto::bgr_to_yuv_reference(bgra[4 * i], bgra[4 * i + 1],
                                                            bgra[4 * i + 2]);
        far += distance(y[i], ref.y) > 1 || distance(u[i], ref.u) > 1 || distance(v[i], ref.v) > 1;
        out += y[i] < 16 || y[i] > 235 || u[i] < 16 || u[i] > 240 || v[i] < 16 || v[i] > 240;
      }
      bad_distance += far;
      bad_range += out;
    });
    EXPECT_EQ(bad_distance.load(), 0) << "pixels more than one code from the reference";
    EXPECT_EQ(bad_range.load(), 0) << "pixels outside 16..235 / 16..240";
  }
}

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

}  // namespace
}  // namespace ovrin::sw
