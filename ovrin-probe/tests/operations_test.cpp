/*
 * Tests the probe's helper functions in-process, one behaviour per test, each checked against
 * exact expected values or text. The Files fixture gives each of its tests a fresh temporary
 * directory for the PNG, file and render-node cases to write into; the other tests need no shared
 * state.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <hypr-sim/sim_process.hpp>
#include <ovrin-proto/colour_reference.hpp>

#include "drm_format.hpp"
#include "gpu.hpp"
#include "pictures.hpp"
#include "png.hpp"
#include "png_reader.hpp"
#include "received_path.hpp"

namespace ovrin::probe {
namespace {

TEST(ReceivedPath, JoinsSafeRelativePathsOnly) {
  struct Case {
    std::string path;
    std::optional<std::string> joined;  // below "/spool"; nothing when refused
  };
  // The accepted cases drop empty components, inner "." and a trailing slash. A path that is
  // empty, absolute, only slashes, starts with "./", contains "..", or holds a NUL byte is refused
  // with "unsafe path".
  const std::vector<Case> cases{
      {"a/b", "/spool/a/b"},
      {"a//b/./c/", "/spool/a/b/c"},
      {"a/./b", "/spool/a/b"},
      {"name", "/spool/name"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"./a", std::nullopt},
      {".", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"//", std::nullopt},
  };
  // The ASSERTs stop the loop before a refused result is dereferenced or an accepted one is asked
  // for its error.
  for (const auto& c : cases) {
    auto joined = join_received_path("/spool", ovrin::proto::ClipboardFile{c.path, 0, false});
    if (c.joined) {
      ASSERT_TRUE(joined) << c.path;
      EXPECT_EQ(joined->string(), *c.joined);
    } else {
      ASSERT_FALSE(joined) << c.path;
      EXPECT_EQ(joined.error(), "unsafe path");
    }
  }
}

// For frame 0 the expectations show red up to column 31, green from 32, blue from 64, and at 96 a
// gradient: first channel 255*x/width, second 255*y/height, third fixed at 128, alpha 255.
TEST(StripeFrame, BandsMoveThreePixelsAFrame) {
  auto pixel = [](const std::vector<std::uint8_t>& p, std::size_t width, std::size_t x, std::size_t y) {
    const auto* px = &p[(y * width + x) * 4];
    return std::vector<int>{px[0], px[1], px[2], px[3]};
  };
  const auto f0 = stripe_frame(256, 4, 0);
  EXPECT_EQ(pixel(f0, 256, 0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(f0, 256, 31, 3), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(f0, 256, 32, 0), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(pixel(f0, 256, 64, 0), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(f0, 256, 96, 2), (std::vector<int>{255 * 96 / 256, 255 * 2 / 4, 128, 255}));
  // In frame 1 the red-to-green edge sits between columns 28 and 29 instead of 31 and 32, so the
  // bands move three columns left per frame.
  const auto f1 = stripe_frame(256, 4, 1);
  EXPECT_EQ(pixel(f1, 256, 28, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(f1, 256, 29, 0), (std::vector<int>{0, 255, 0, 255}));
  // The picture depends only on its arguments, so equal calls give equal bytes.
  EXPECT_EQ(stripe_frame(256, 4, 7), stripe_frame(256, 4, 7));
  // One column wide: band 3 never reaches blue above 0.
  const auto narrow = stripe_frame(1, 2, 32);
  EXPECT_EQ(narrow[0], 0);
}

TEST(ReferenceRoundTrip, DualKeepsChromaSingleRepeatsIt) {
  const auto picture = stripe_frame(128, 4, 0);
  const auto dual = reference_round_trip(picture, 128, 4, true);
  const auto single = reference_round_trip(picture, 128, 4, false);
  ASSERT_EQ(dual.size(), picture.size());
  // Single420 repeats one chroma sample over each 2x2 block, so the gradient band differs.
  EXPECT_NE(dual, single);
  // Every fourth byte, starting at index 3, is alpha, and it must come back 255.
  for (std::size_t i = 3; i < dual.size(); i += 4) EXPECT_EQ(dual[i], 255);
}

TEST(ReferenceRoundTrip, DualIsTheFloatConversionThereAndBack) {
  // Random colours (most seen once) and repeats, at an odd size.
  std::vector<std::uint8_t> picture(37 * 5 * 4);
  // A fixed-seed linear congruential generator fills the bytes identically on every run, keeping
  // bits 16 and up of each state.
  std::uint32_t state = 12345;
  for (auto& byte : picture) {
    state = state * 1103515245U + 12345U;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  // Copying the first 40 bytes (ten pixels) to byte 400 repeats those colours, so repeated inputs
  // must convert alike.
  std::copy(picture.begin(), picture.begin() + 40, picture.begin() + 400);
  // The row stride is 37*4: four bytes per pixel with no row padding.
  const auto yuv = ovrin::proto::bgra_to_yuv444_reference(picture, 37 * 4, 37, 5);
  EXPECT_EQ(reference_round_trip(picture, 37, 5, true), ovrin::proto::yuv444_to_bgra_reference(yuv));
  const auto stripes = stripe_frame(640, 360, 7);
  EXPECT_EQ(reference_round_trip(stripes, 640, 360, true),
            ovrin::proto::yuv444_to_bgra_reference(ovrin::proto::bgra_to_yuv444_reference(stripes, 640 * 4, 640, 360)));
}

TEST(BgrBytes, KeepsThreeOfEveryWholeFour) {
  // Seven bytes hold one whole group of four, so only 1, 2, 3 survive and the partial group is
  // dropped.
  EXPECT_EQ(bgr_bytes(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(bgr_bytes(std::vector<std::uint8_t>{}).empty());
}

TEST(Percentiles, NearestRankRoundedHalfAway) {
  // The expectations fit taking the sorted sample at position p*(n-1), rounded half away from
  // zero. For 1,2,3,4 the median position 1.5 rounds to 2, giving 3.0; for {1, 9} position 0.5
  // rounds to 1, giving 9.0.
  EXPECT_EQ(percentiles_line("latency", "ms", {4, 1, 3, 2}),
            "  latency            ms: p50 3.0  p95 4.0  max 4.0\n");
  EXPECT_EQ(percentiles_line("x", "ms", {1, 9}), "  x                  ms: p50 9.0  p95 9.0  max 9.0\n");
  EXPECT_EQ(percentiles_line("one", "ms", {2.5}), "  one                ms: p50 2.5  p95 2.5  max 2.5\n");
  EXPECT_EQ(percentiles_line("none", "ms", {}), "  none               (no samples)\n");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN sorts above the other samples here: position 1 of three still gives 2.0, while p95 and
  // max come out nan.
  EXPECT_EQ(percentiles_line("nan", "ms", {nan, 1, 2}), "  nan                ms: p50 2.0  p95 nan  max nan\n");
}

TEST(KeymapFromOptions, NothingWithoutOptionsElseAUsKeymap) {
  // No options give no keymap at all. An empty string still gives a full keymap text, and
  // "caps:escape" gives a different one.
  EXPECT_FALSE(keymap_from_options(std::nullopt));
  auto empty = keymap_from_options(std::string());
  ASSERT_TRUE(empty && *empty);
  EXPECT_NE((*empty)->find("xkb_keymap"), std::string::npos);
  auto caps = keymap_from_options(std::string("caps:escape"));
  ASSERT_TRUE(caps && *caps);
  EXPECT_NE(**caps, **empty);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = hypr::sim::TempDir::create("ovrin-probe-test");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
  }
  std::filesystem::path path(const char* name) const { return dir_->path() / name; }
  std::optional<hypr::sim::TempDir> dir_;
};

TEST_F(Files, PngHoldsTheRgbPixelsAndReplacesAnOldFile) {
  { std::ofstream(path("p.png")) << std::string(100000, 'x'); }
  std::vector<std::uint8_t> rgb(5 * 3 * 3);
  // i*7 wraps modulo 256, giving 45 varied bytes for a 5x3 RGB picture.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_png(path("p.png"), 5, 3, rgb));
  auto back = testing::read_png(path("p.png"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 5u);
  EXPECT_EQ(back->height, 3u);
  EXPECT_EQ(back->format, static_cast<std::uint32_t>(PNG_FORMAT_RGB));
  EXPECT_EQ(back->rgb, rgb);
  struct stat st{};
  ASSERT_EQ(::stat(path("p.png").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once. The new file
  // must have mode 0666 less that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Files, PngFailuresNameThePath) {
  // A missing parent directory fails with "cannot create", the path, and the system's error text.
  auto missing = write_png(path("no/such/dir.png"), 1, 1, std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot create " + path("no/such/dir.png").string() + ": No such file or directory");
  // Three bytes are fewer than the 2*2*3 a 2x2 RGB picture needs, so the write fails.
  EXPECT_FALSE(write_png(path("short.png"), 2, 2, std::vector<std::uint8_t>{1, 2, 3}));
  // Each group of four becomes its first three bytes reversed, with the fourth dropped: 1,2,3,4
  // becomes 3,2,1.
  EXPECT_EQ(bgra_to_rgb(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<std::uint8_t>{3, 2, 1, 7, 6, 5}));
}

TEST_F(Files, OptionalFileReadsWholeOrSaysWhich) {
  // No path gives nothing. A path gives a result that holds either the whole contents or an error
  // naming the path and the system error.
  EXPECT_FALSE(read_optional_file(std::nullopt));
  { std::ofstream(path("f")) << "abc"; }
  auto read = read_optional_file(path("f"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  auto missing = read_optional_file(path("none"));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ((*missing).error().full_text(), "read " + path("none").string() + ": No such file or directory");
}

TEST_F(Files, MissingRenderNodeSaysWhetherAnyNodeExists) {
  const std::filesystem::path node = "/dev/dri/renderD128";
  const auto dri = path("dri");
  // Only an entry whose name starts with renderD counts. With no directory, or only card0 and
  // by-path, the text says no node exists. Once renderD129 appears, the text blames opening the
  // requested node, although that node is a different one.
  EXPECT_EQ(render_node_missing(node, dri), "no DRM render node under " + dri.string()) << "no directory at all";
  std::filesystem::create_directories(dri / "by-path");
  { std::ofstream(dri / "card0") << ""; }
  EXPECT_EQ(render_node_missing(node, dri), "no DRM render node under " + dri.string()) << "display nodes only";
  { std::ofstream(dri / "renderD129") << ""; }
  EXPECT_EQ(render_node_missing(node, dri), "cannot open the render node /dev/dri/renderD128");
}

TEST(DrmFormat, NamesKnownCodesOnly) {
  // Known codes print as a name plus their four characters; an unknown code gives no text.
  EXPECT_EQ(drm_format_text(0x34325258), "Xrgb8888 (XR24)");
  EXPECT_EQ(drm_format_text(0x34324241), "Abgr8888 (AB24)");
  EXPECT_EQ(drm_format_text(0x20203852), "R8 (R8)");
  EXPECT_FALSE(drm_format_text(0x12345678));
}

TEST(DrmFormat, FourccCharsLowestByteFirst) {
  // Each character is one byte of the code, lowest byte first; non-printing bytes and the quote
  // are escaped, as the third case shows.
  EXPECT_EQ(fourcc_chars(0x34325258), "['X', 'R', '2', '4']");
  EXPECT_EQ(fourcc_chars(0x20203852), "['R', '8', ' ', ' ']");
  EXPECT_EQ(fourcc_chars(0x27000a41), R"(['A', '\n', '\u{0}', '\''])");
}

}  // namespace
}  // namespace ovrin::probe
