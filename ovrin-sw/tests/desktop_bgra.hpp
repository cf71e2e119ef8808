#pragma once
// Synthetic BGRA desktops for the codec tests and the benchmark: soft gradients behind
// lines of small, sharp, coloured glyph-like marks, and stripes one pixel wide whose
// colour changes from column to column (what 4:2:0 chroma cannot carry).

#include <cstdint>
#include <vector>

namespace ovrin::sw::testing {

// Pixel (x, y) of the glyph layer: true where a stroke is drawn. Glyphs are 6x10 cells,
// in lines 16 pixels apart, words separated by blanks.
inline bool glyph_stroke(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t line = y / 16, in_line = y % 16;
  if (in_line < 3 || in_line > 12) return false;
  const std::uint32_t cell = x / 6, in_cell = x % 6;
  if (in_cell == 5 || (cell * 7 + line * 3) % 11 == 0) return false;  // spacing and blanks
  const std::uint32_t seed = (cell * 2654435761U) ^ (line * 40503U);
  const std::uint32_t gy = in_line - 3;
  // A few vertical and horizontal strokes per glyph, chosen by the seed.
  const bool vertical = ((seed >> (in_cell % 5)) & 1U) != 0 && (in_cell == 0 || in_cell == 2 || in_cell == 4);
  const bool horizontal = ((seed >> (8 + gy % 5)) & 1U) != 0 && (gy == 0 || gy == 4 || gy == 9);
  return vertical || horizontal;
}

// `shift` scrolls the glyph layer left by that many pixels, for moving content.
inline std::vector<std::uint8_t> desktop_bgra(std::uint32_t width, std::uint32_t height, std::uint32_t shift = 0) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * width + x) * 4];
      // Background: gradients across the picture, lighter in text panels.
      const bool panel = (x / 480 + y / 270) % 2 == 0;
      std::uint32_t r = 40 + x * 180 / width, g = 60 + y * 150 / height, b = 200 - x * 120 / width;
      if (panel) r = 235 - (x % 480) / 16, g = 235 - (y % 270) / 16, b = 230;
      if (panel && glyph_stroke(x + shift, y)) {
        // Glyph colours change by line: black, dark red, dark blue, dark green.
        static constexpr std::uint8_t kInk[4][3] = {{20, 20, 20}, {170, 20, 30}, {20, 40, 180}, {20, 130, 40}};
        const auto& ink = kInk[(y / 16) % 4];
        r = ink[0], g = ink[1], b = ink[2];
      }
      p[0] = static_cast<std::uint8_t>(b);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(r);
      p[3] = 255;
    }
  }
  return out;
}

// Columns alternate between two colours of equal luma-ish brightness but opposite
// chroma, one pixel each; rows repeat. 4:2:0 keeps only every second column's colour.
inline std::vector<std::uint8_t> colour_stripes_bgra(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * width + x) * 4];
      const bool odd = x % 2 == 1;
      p[0] = odd ? 40 : 200;   // B
      p[1] = 110;              // G
      p[2] = odd ? 220 : 50;   // R
      p[3] = 255;
    }
  }
  return out;
}

}  // namespace ovrin::sw::testing
