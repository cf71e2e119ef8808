/*
 * Tests the picture painter and its frame counter. For each mode, the same frame number must give
 * the same bytes, and read_frame_counter must recover the number. The desktop-like modes must
 * change only a bounded share of pixels between frames. Buffers are prefilled with 0xCD so that
 * bytes the painter must leave alone, past the width or in stride padding, stay recognisable.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hypr-sim/picture.hpp"

namespace hypr::sim {
namespace {

std::vector<std::uint8_t> paint(int w, int h, int stride, std::uint32_t format, PictureMode mode, std::uint64_t n) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h), 0xCD);
  paint_picture({bytes, w, h, stride, format}, mode, n);
  return bytes;
}

TEST(Picture, SameNumberSamePictureAndTheCounterReadsBack) {
  for (auto mode : {PictureMode::Moving, PictureMode::Text}) {
    const auto a = paint(320, 64, 320 * 4, 1, mode, 41);
    EXPECT_EQ(a, paint(320, 64, 320 * 4, 1, mode, 41));
    EXPECT_NE(a, paint(320, 64, 320 * 4, 1, mode, 42));
    EXPECT_EQ(read_frame_counter(a, 320, 64, 320 * 4), 41u) << picture_mode_text(mode);
  }
  // Still ignores the frame number, so frames 1 and 900 are identical.
  EXPECT_EQ(paint(320, 64, 1280, 1, PictureMode::Still, 1), paint(320, 64, 1280, 1, PictureMode::Still, 900));
  // A 200-pixel-wide picture is too narrow to carry the counter, so nothing is read back, whereas
  // 320 pixels suffice.
  EXPECT_FALSE(read_frame_counter(paint(200, 64, 800, 1, PictureMode::Moving, 3), 200, 64, 800)) << "too narrow";
}

// The share of pixels that differ between two B G R A pictures of the same size.
double changed_share(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::size_t changed = 0;
  // Compares four-byte pixels and assumes both vectors have the same size, with rows packed at
  // width times 4. For example, 92160 changed pixels out of 1280 by 720 give 0.1.
  for (std::size_t i = 0; i + 3 < a.size(); i += 4) changed += std::memcmp(&a[i], &b[i], 4) != 0 ? 1 : 0;
  return static_cast<double>(changed) / static_cast<double>(a.size() / 4);
}

TEST(Picture, DesktopPicturesChangeInPartsAndCarryTheCounter) {
  struct Case {
    PictureMode mode;
    const char* name;
    double most_changed;  // share of the picture one frame may change
  };
  const Case cases[] = {{PictureMode::Desktop, "desktop", 0.4},
                        {PictureMode::Typing, "typing", 0.05},
                        {PictureMode::WindowDrag, "window-drag", 0.3},
                        {PictureMode::Video, "video", 0.35}};
  constexpr int W = 1280;
  constexpr int H = 720;
  for (const auto& c : cases) {
    EXPECT_EQ(parse_picture_mode(c.name), c.mode);
    EXPECT_EQ(picture_mode_text(c.mode), c.name);
    // Frames 1, 2 and 57 are each compared with the frame after them.
    for (const std::uint64_t n : {1u, 2u, 57u}) {
      const auto a = paint(W, H, W * 4, 1, c.mode, n);
      const auto b = paint(W, H, W * 4, 1, c.mode, n + 1);
      EXPECT_EQ(a, paint(W, H, W * 4, 1, c.mode, n)) << c.name;
      EXPECT_EQ(read_frame_counter(a, W, H, W * 4), n) << c.name;
      const double share = changed_share(a, b);
      EXPECT_GT(share, 0.0) << c.name << " frame " << n;
      EXPECT_LT(share, c.most_changed) << c.name << " frame " << n;
    }
  }
  // Moving, by contrast, repaints over 90 percent of the picture each frame.
  EXPECT_GT(changed_share(paint(W, H, W * 4, 1, PictureMode::Moving, 1), paint(W, H, W * 4, 1, PictureMode::Moving, 2)),
            0.9);
  // Mode names are case-sensitive, and stress is another name for moving.
  EXPECT_EQ(parse_picture_mode("stress"), PictureMode::Moving);
  EXPECT_EQ(parse_picture_mode("moving"), PictureMode::Moving);
  EXPECT_FALSE(parse_picture_mode("Desktop"));
}

TEST(Picture, DesktopPicturesFitTinyTargets) {
  for (auto mode : {PictureMode::Desktop, PictureMode::Typing, PictureMode::WindowDrag, PictureMode::Video}) {
    // A 6-pixel row fills 24 bytes of the 32-byte stride, so bytes 24 to 31 of every row are
    // padding that must stay 0xCD.
    const auto bytes = paint(6, 4, 32, 1, mode, 9);
    for (std::size_t y = 0; y < 4; ++y) {
      for (std::size_t p = 24; p < 32; ++p) ASSERT_EQ(bytes[y * 32 + p], 0xCD) << picture_mode_text(mode);
    }
  }
}

TEST(Picture, BgrFormatsStoreRedFirstAndPaddingIsLeftAlone) {
  // Stride 1300 leaves bytes 1200 to 1299 of each row as padding. The two formats must hold the
  // same colours with bytes 0 and 2 swapped, and alpha must be 0xff.
  const auto bgra = paint(300, 20, 1300, 1, PictureMode::Moving, 5);
  const auto rgba = paint(300, 20, 1300, 0x34324258, PictureMode::Moving, 5);
  for (std::size_t y = 0; y < 20; ++y) {
    for (std::size_t x = 0; x < 300; ++x) {
      const std::size_t i = y * 1300 + x * 4;
      ASSERT_EQ(bgra[i], rgba[i + 2]);
      ASSERT_EQ(bgra[i + 1], rgba[i + 1]);
      ASSERT_EQ(bgra[i + 2], rgba[i]);
      ASSERT_EQ(bgra[i + 3], 0xff);
    }
    for (std::size_t p = 1200; p < 1300; ++p) ASSERT_EQ(bgra[y * 1300 + p], 0xCD);
  }
}

TEST(Picture, CursorImagesDifferBySizeAndHotspot) {
  const auto one = cursor_picture(1);
  const auto two = cursor_picture(2);
  EXPECT_NE(one.width, two.width);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(one.width * one.height * 4));
  paint_cursor({bytes, one.width, one.height, one.width * 4, 0}, 1);
  // Byte 3 is the alpha of the top-left pixel, and byte 7 is that of the pixel to its right.
  EXPECT_EQ(bytes[3], 0xff) << "the arrow's tip is opaque";
  EXPECT_EQ(bytes[(1 * 4) + 3], 0) << "right of the tip is transparent";
}

}  // namespace
}  // namespace hypr::sim
