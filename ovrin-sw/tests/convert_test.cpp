/*
 * Tests the colour conversion drivers. Each instruction set and thread count must give the same
 * bytes as the portable path on one thread. The Dual420 split and one-pass conversions must match
 * the stepwise conversions and the proto reference layout. Further tests cover chroma upsampling,
 * row strides, outputs reused from an earlier picture and zero height. Misuse must abort with
 * specific messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "isas.hpp"
#include "ovrin-proto/dual420.hpp"
#include "ovrin-sw/convert.hpp"

namespace ovrin::sw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The generator is seeded, so equal seeds give equal bytes, and the reference and every compared
// run see identical input.
Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Yuv444Frame noise444(std::size_t w, std::size_t h, std::uint32_t seed) {
  Yuv444Frame f(w, h);
  // Offsetting the seed per plane keeps Y, U and V from being copies of one another.
  f.y = noise(w * h, seed);
  f.u = noise(w * h, seed + 1);
  f.v = noise(w * h, seed + 2);
  return f;
}

// Every driver's bytes on one path, for comparing paths.
struct Outputs {
  I420Frame i420;
  Yuv444Frame yuv444;
  I420Pair pair;
  Bytes from_i420;
  Bytes from_444;
};

// Runs all five drivers on one exec, so two Outputs differ only in how they were computed.
Outputs run_all(const Bytes& bgra, std::size_t stride, std::size_t w, std::size_t h,
                const Yuv444Frame& planes, Exec exec) {
  Outputs o;
  o.i420 = bgra_to_i420(bgra, stride, w, h, exec);
  o.yuv444 = bgra_to_yuv444(bgra, stride, w, h, exec);
  o.pair = split_yuv444_to_i420_pair(planes, exec);
  // Luma and chroma read with strides wider than their rows.
  const std::size_t ys = w + 5;
  // Example: w = 10 gives ys = 15 and cs = 8, so each row carries 5 or 3 bytes that must be
  // ignored. The i420 input comes from fixed seeds and does not depend on bgra.
  const std::size_t cs = w / 2 + 3;
  const Bytes y = noise(ys * h, 7);
  const Bytes u = noise(cs * h / 2, 8);
  const Bytes v = noise(cs * h / 2, 9);
  o.from_i420 = i420_to_bgra(y, ys, u, cs, v, cs, w, h, exec);
  o.from_444 = yuv444_to_bgra(planes, exec);
  return o;
}

void expect_same(const Outputs& a, const Outputs& b) {
  EXPECT_EQ(a.i420.y, b.i420.y);
  EXPECT_EQ(a.i420.u, b.i420.u);
  EXPECT_EQ(a.i420.v, b.i420.v);
  EXPECT_EQ(a.yuv444.y, b.yuv444.y);
  EXPECT_EQ(a.yuv444.u, b.yuv444.u);
  EXPECT_EQ(a.yuv444.v, b.yuv444.v);
  // Checks the main and the aux picture of the pair with the same three comparisons.
  for (const auto& [x, y] : {std::pair{&a.pair.main, &b.pair.main}, {&a.pair.aux, &b.pair.aux}}) {
    EXPECT_EQ(x->y, y->y);
    EXPECT_EQ(x->u, y->u);
    EXPECT_EQ(x->v, y->v);
  }
  EXPECT_EQ(a.from_i420, b.from_i420);
  EXPECT_EQ(a.from_444, b.from_444);
}

TEST(ColourDrivers, EveryPathAndThreadCountGivesIdenticalBytes) {
  WorkerPool one(1);
  WorkerPool all(0);
  // Widths stay even because the 4:2:0 drivers reject odd sizes. Running up to 66 covers every
  // tail that the vector kernels leave at the end of a row.
  for (std::size_t w = 2; w <= 66; w += 2) {
    for (const std::size_t h : {2u, 6u, 34u}) {
      for (const std::size_t pad : {0u, 4u, 36u}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " stride pad " << pad);
        // Example: w = 10 and pad = 4 give a stride of 44, so each source row is followed by 4
        // bytes that must not be read as pixels.
        const std::size_t stride = w * 4 + pad;
        // The seed is distinct for each case; w = 10, h = 6, pad = 4 gives 10064.
        const auto seed = static_cast<std::uint32_t>(w * 1000 + h * 10 + pad);
        const Bytes bgra = noise(stride * h, seed);
        const Yuv444Frame planes = noise444(w, h, seed);
        // The reference is the portable kernels on one thread. Every other path, including
        // portable on all threads, is compared against it.
        const Outputs reference = run_all(bgra, stride, w, h, planes, {&one, Isa::Portable});
        expect_same(reference, run_all(bgra, stride, w, h, planes, {&all, Isa::Portable}));
        for (const Isa isa : testing_isas::available()) {
          expect_same(reference, run_all(bgra, stride, w, h, planes, {&one, isa}));
          expect_same(reference, run_all(bgra, stride, w, h, planes, {&all, isa}));
        }
      }
    }
  }
}

TEST(ColourDrivers, OddWidthsAgreeAcrossPathsFor444) {
  WorkerPool all(0);
  // Only odd widths are used. The 4:4:4 drivers accept them, while the 4:2:0 ones refuse them (see
  // the death test), so only the 4:4:4 conversions are compared here.
  for (std::size_t w = 1; w <= 67; w += 2) {
    SCOPED_TRACE(w);
    const Bytes bgra = noise(w * 4 * 3, static_cast<std::uint32_t>(w));
    const Yuv444Frame a = bgra_to_yuv444(bgra, w * 4, w, 3, {&all, Isa::Portable});
    const Yuv444Frame b = bgra_to_yuv444(bgra, w * 4, w, 3, {&all, best_isa()});
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.v, b.v);
    EXPECT_EQ(yuv444_to_bgra(a, {&all, Isa::Portable}), yuv444_to_bgra(a, {&all, best_isa()}));
  }
}

TEST(ColourDrivers, ParallelSplitMatchesTheLayoutAndRecombines) {
  const Yuv444Frame f = noise444(34, 18, 5);
  const I420Pair ours = split_yuv444_to_i420_pair(f, Exec{});
  // The proto split is the layout reference. Matching it pins down where the drivers place each
  // sample of the pair.
  const I420Pair layout = ovrin::proto::split_yuv444_to_i420_pair(f);
  EXPECT_EQ(ours.main.y, layout.main.y);
  EXPECT_EQ(ours.main.u, layout.main.u);
  EXPECT_EQ(ours.aux.y, layout.aux.y);
  EXPECT_EQ(ours.aux.v, layout.aux.v);
  // Written as NV12, the pair recombines to the input.
  const auto to_nv12 = [](const I420Frame& p) {
    ovrin::proto::Nv12Frame n(p.width, p.height);
    n.y = p.y;
    for (std::size_t k = 0; k < p.u.size(); ++k) {
      n.uv[2 * k] = p.u[k];
      n.uv[2 * k + 1] = p.v[k];
    }
    return n;
  };
  // Only the chroma planes are compared after recombining.
  const Yuv444Frame back = ovrin::proto::recombine_dual420(to_nv12(ours.main), to_nv12(ours.aux));
  EXPECT_EQ(back.u, f.u);
  EXPECT_EQ(back.v, f.v);
}

// A decoded picture as a decoder hands it out: planes of noise at strides wider than
// their rows, one row and column more than the size it is read at (as cropped).
struct DecodedPicture {
  // The planes view points into these vectors.
  Bytes y, u, v;
  I420Planes planes;
  // Example: w = 18, h = 4, pad = 3 give ys = 22, cs = 13 and 3 chroma rows. The planes report a
  // size of 19x5, so the driver must crop to the w x h it is given.
  DecodedPicture(std::size_t w, std::size_t h, std::size_t pad, std::uint32_t seed) {
    const std::size_t ys = w + 1 + pad;
    const std::size_t cs = (w + 1) / 2 + 1 + pad;
    // (h + 2) / 2 is the number of chroma rows for h + 1 luma lines rounded up, which holds
    // whether h + 1 is odd or even.
    const std::size_t chroma_rows = (h + 2) / 2;
    y = noise(ys * (h + 1), seed);
    u = noise(cs * chroma_rows, seed + 1);
    v = noise(cs * chroma_rows, seed + 2);
    planes = I420Planes{.y = y, .u = u, .v = v, .y_stride = static_cast<std::uint32_t>(ys),
                        .chroma_stride = static_cast<std::uint32_t>(cs), .width = static_cast<std::uint32_t>(w + 1),
                        .height = static_cast<std::uint32_t>(h + 1)};
  }
  // The top-left w x h as an NV12 picture, U and V interleaved.
  [[nodiscard]] ovrin::proto::Nv12Frame nv12(std::size_t w, std::size_t h) const {
    ovrin::proto::Nv12Frame out(w, h);
    for (std::size_t r = 0; r < h; ++r) {
      std::copy_n(y.begin() + static_cast<std::ptrdiff_t>(r * planes.y_stride), w,
                  out.y.begin() + static_cast<std::ptrdiff_t>(r * w));
    }
    // Each NV12 chroma row is w bytes wide and holds w / 2 UV pairs, so row r starts at r * w.
    for (std::size_t r = 0; r < h / 2; ++r) {
      for (std::size_t c = 0; c < w / 2; ++c) {
        out.uv[r * w + 2 * c] = u[r * planes.chroma_stride + c];
        out.uv[r * w + 2 * c + 1] = v[r * planes.chroma_stride + c];
      }
    }
    return out;
  }
};

TEST(ColourDrivers, OnePassDual420ConversionsGiveTheStepwiseBytes) {
  WorkerPool one(1);
  WorkerPool all(0);
  std::vector<Exec> execs;
  for (const Isa isa : testing_isas::available()) {
    execs.push_back({&one, isa});
    execs.push_back({&all, isa});
  }
  struct Case {
    std::size_t w, h, pad;
  };
  // Sizes grow from the smallest valid one, 2x2, to several rows of vector steps; pads include odd
  // values.
  std::vector<Case> cases{{2, 2, 0}, {18, 4, 3}, {34, 18, 0}, {66, 34, 17}, {130, 66, 5}};
  // Every tail the vector steps leave, on short pictures.
  for (std::size_t w = 4; w <= 100; w += 2) cases.push_back({w, 4, w % 7});
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pad " << c.pad);
    const auto seed = static_cast<std::uint32_t>(c.w * 100 + c.h);
    // Server: BGRA to the main and aux pictures.
    const std::size_t stride = c.w * 4 + c.pad;
    const Bytes bgra = noise(stride * c.h, seed);
    // The stepwise reference converts to 4:4:4 and then splits, both on the portable path with one
    // thread.
    const I420Pair stepwise = split_yuv444_to_i420_pair(bgra_to_yuv444(bgra, stride, c.w, c.h, {&one, Isa::Portable}),
                                                        Exec{&one, Isa::Portable});
    // Client: decoded main and aux pictures to BGRA.
    const DecodedPicture main(c.w, c.h, c.pad, seed + 10);
    // The aux picture gets a different pad, so its strides differ from those of the main picture.
    const DecodedPicture aux(c.w, c.h, c.pad + 2, seed + 20);
    // The expected BGRA goes the long way: crop to NV12, recombine the two pictures into 4:4:4,
    // then convert.
    const Bytes expected = yuv444_to_bgra(
        ovrin::proto::recombine_dual420(main.nv12(c.w, c.h), aux.nv12(c.w, c.h)), {&one, Isa::Portable});
    for (const Exec exec : execs) {
      SCOPED_TRACE(testing::Message() << isa_name(exec.isa) << " on " << exec.pool->threads() << " threads");
      I420Pair pair{I420Frame(c.w, c.h), I420Frame(c.w, c.h)};
      // The aux luma starts out holding other bytes, so any byte the one-pass driver fails to
      // write would show as a mismatch.
      pair.aux.y = noise(c.w * c.h, seed + 30);  // an earlier picture's bytes
      bgra_to_i420_pair(bgra, stride, c.w, c.h, pair, exec);
      for (const auto& [ours, theirs] : {std::pair{&pair.main, &stepwise.main}, {&pair.aux, &stepwise.aux}}) {
        EXPECT_EQ(ours->y, theirs->y);
        EXPECT_EQ(ours->u, theirs->u);
        EXPECT_EQ(ours->v, theirs->v);
      }
      // The output is filled with noise, so every unwritten pixel would differ from expected.
      Bytes out = noise(c.w * c.h * 4, seed + 40);
      dual420_to_bgra(main.planes, aux.planes, c.w, c.h, out, exec);
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(ColourDrivers, I420ChromaIsRepeatedOverEachTwoByTwoBlock) {
  const std::size_t w = 38;
  const std::size_t h = 6;
  I420Frame i420(w, h);
  i420.y = noise(w * h, 21);
  i420.u = noise(w * h / 4, 22);
  i420.v = noise(w * h / 4, 23);
  Yuv444Frame repeated(w, h);
  repeated.y = i420.y;
  for (std::size_t row = 0; row < h; ++row) {
    for (std::size_t x = 0; x < w; ++x) {
      // Each 2x2 block shares one chroma sample. Example: row 3, x 5 and w 38 give index 1 * 38 /
      // 2 + 2 = 21.
      repeated.u[row * w + x] = i420.u[row / 2 * w / 2 + x / 2];
      repeated.v[row * w + x] = i420.v[row / 2 * w / 2 + x / 2];
    }
  }
  for (const Isa isa : testing_isas::available()) {
    SCOPED_TRACE(isa_name(isa));
    EXPECT_EQ(i420_to_bgra(i420, {nullptr, isa}), yuv444_to_bgra(repeated, {nullptr, isa}));
  }
}

TEST(ColourDrivers, I420ToBgraIgnoresBytesBeyondEachRow) {
  const std::size_t w = 20;
  const std::size_t h = 4;
  const I420Frame tight = [&] {
    I420Frame f(w, h);
    f.y = noise(w * h, 1);
    f.u = noise(w * h / 4, 2);
    f.v = noise(w * h / 4, 3);
    return f;
  }();
  // The same planes with garbage after every row.
  const auto widen = [](const Bytes& plane, std::size_t row, std::size_t stride) {
    // Example: an 80-byte Y plane with row 20 and stride 32 gives 4 rows in 128 bytes. The 12
    // bytes after each row keep their noise.
    Bytes out = noise(plane.size() / row * stride, 99);
    for (std::size_t r = 0; r < plane.size() / row; ++r) {
      std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>(r * row), row,
                  out.begin() + static_cast<std::ptrdiff_t>(r * stride));
    }
    return out;
  };
  for (const Isa isa : testing_isas::available()) {
    SCOPED_TRACE(isa_name(isa));
    const Bytes expected = i420_to_bgra(tight, {nullptr, isa});
    ASSERT_EQ(expected.size(), w * h * 4);
    // The strides 32, 17 and 24 differ per plane, and one of them is odd.
    EXPECT_EQ(i420_to_bgra(widen(tight.y, w, 32), 32, widen(tight.u, w / 2, 17), 17,
                           widen(tight.v, w / 2, 24), 24, w, h, {nullptr, isa}),
              expected);
  }
}

TEST(ColourDrivers, ReusedOutputsGetTheSameBytesAsFreshOnes) {
  const std::size_t w = 36;
  const std::size_t h = 8;
  const Bytes bgra = noise(w * h * 4, 11);
  const Yuv444Frame planes = noise444(w, h, 12);
  // Outputs still holding an earlier picture.
  I420Frame i420(w, h);
  i420.y = noise(w * h, 13);
  Yuv444Frame yuv444 = noise444(w, h, 14);
  I420Pair pair{I420Frame(w, h), I420Frame(w, h)};
  pair.aux.u = noise(w * h / 4, 15);
  Bytes rgb = noise(w * h * 4, 16);

  // These overloads write into frames that still hold an earlier picture's bytes; each result must
  // equal the freshly allocated one.
  bgra_to_i420(bgra, w * 4, w, h, i420);
  const I420Frame fresh_i420 = bgra_to_i420(bgra, w * 4, w, h);
  EXPECT_EQ(i420.y, fresh_i420.y);
  EXPECT_EQ(i420.u, fresh_i420.u);
  bgra_to_yuv444(bgra, w * 4, w, h, yuv444);
  EXPECT_EQ(yuv444.v, bgra_to_yuv444(bgra, w * 4, w, h).v);
  split_yuv444_to_i420_pair(planes, pair);
  EXPECT_EQ(pair.aux.u, split_yuv444_to_i420_pair(planes, Exec{}).aux.u);
  yuv444_to_bgra(planes, rgb);
  EXPECT_EQ(rgb, yuv444_to_bgra(planes));
  i420_to_bgra(fresh_i420.y, w, fresh_i420.u, w / 2, fresh_i420.v, w / 2, w, h, rgb);
  EXPECT_EQ(rgb, i420_to_bgra(fresh_i420));
}

TEST(ColourDrivers, ZeroHeightGivesEmptyOutput) {
  // A height of zero yields empty output even with empty sources and a non-zero width.
  EXPECT_TRUE(bgra_to_i420({}, 16, 4, 0).y.empty());
  EXPECT_TRUE(bgra_to_yuv444({}, 16, 4, 0).u.empty());
  EXPECT_TRUE(i420_to_bgra({}, 4, {}, 2, {}, 2, 4, 0).empty());
}

TEST(ColourDriversDeathTest, ProgrammingErrorsStop) {
  // Other tests of the binary may have started pool threads: fork a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes bgra(4 * 3 * 4);
  // A height of 3 and then a width of 3 are each refused as odd.
  EXPECT_DEATH((void)bgra_to_i420(bgra, 16, 4, 3), "dimensions must be even");
  EXPECT_DEATH((void)bgra_to_i420(bgra, 12, 3, 4), "dimensions must be even");
  EXPECT_DEATH((void)split_yuv444_to_i420_pair(Yuv444Frame(4, 3), Exec{}), "dimensions must be even");
  EXPECT_DEATH((void)i420_to_bgra(I420Frame(4, 3)), "dimensions must be even");
  // The zero width is reported before its odd height.
  EXPECT_DEATH((void)bgra_to_yuv444(bgra, 0, 0, 3), "width must be non-zero");
  // A 4x4 picture at stride 16 needs 64 bytes; bgra holds only 48.
  EXPECT_DEATH((void)bgra_to_i420(bgra, 16, 4, 4), "source buffer too short");
  // A stride of 8 bytes cannot hold a row of 4 BGRA pixels, which is 16 bytes.
  EXPECT_DEATH((void)bgra_to_yuv444(bgra, 8, 4, 3), "stride shorter than a row");
  const Bytes y(16);
  const Bytes c(3);
  // At 4x4 there are 2 chroma rows of 2 bytes at stride 2, so at least 4 bytes are needed; the
  // planes have 3.
  EXPECT_DEATH((void)i420_to_bgra(y, 4, c, 2, c, 2, 4, 4), "plane too short");
  I420Frame wrong(4, 4);
  // The frame is 4x4, but the conversion produces 4x2.
  EXPECT_DEATH(bgra_to_i420(bgra, 16, 4, 2, wrong, Exec{}), "output frame size differs");
  Bytes small(4 * 4 * 4 - 1);
  // A 4x4 picture needs 64 bytes of BGRA; the buffer has 63.
  EXPECT_DEATH(yuv444_to_bgra(Yuv444Frame(4, 4), small, Exec{}), "output buffer too short");
  I420Pair pair{I420Frame(4, 4), I420Frame(4, 4)};
  // The pair's own size does not help: the odd height of the call is caught first.
  EXPECT_DEATH(bgra_to_i420_pair(bgra, 16, 4, 3, pair, Exec{}), "dimensions must be even");
  const I420Frame picture(4, 2);
  Bytes out(4 * 4 * 4);
  // Both 4x2 pictures are smaller than the 4x4 asked for, and cropping can only shrink a picture.
  EXPECT_DEATH(dual420_to_bgra(planes_of(picture), planes_of(picture), 4, 4, out, Exec{}), "smaller than the size");
}

}  // namespace
}  // namespace ovrin::sw
