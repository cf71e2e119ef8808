#include "hypr-sim/picture.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace hypr::sim {
namespace {

constexpr std::uint32_t kWlShmArgb8888 = 0;
constexpr std::uint32_t kWlShmXrgb8888 = 1;

// R G B A byte order for the two formats named after ABGR/XBGR; B G R A otherwise.
bool red_first(std::uint32_t wl_format) {
  return wl_format != kWlShmArgb8888 && wl_format != kWlShmXrgb8888;
}

// A pixel as the 32-bit little-endian word of B G R A bytes, converted to the target order.
std::uint32_t pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, bool rgb_order) {
  const std::uint32_t first = rgb_order ? r : b;
  const std::uint32_t third = rgb_order ? b : r;
  return first | (std::uint32_t{g} << 8) | (third << 16) | 0xff000000u;
}

void put(const PictureTarget& t, std::int32_t x, std::int32_t y, std::uint32_t value) {
  std::memcpy(t.bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(t.stride) +
                  static_cast<std::size_t>(x) * 4,
              &value, 4);
}

std::uint32_t hash(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

void paint_counter(const PictureTarget& t, std::uint32_t counter, bool rgb) {
  const std::uint32_t white = pixel(255, 255, 255, rgb);
  const std::uint32_t black = pixel(0, 0, 0, rgb);
  for (int bit = 0; bit < kCounterBits; ++bit) {
    const bool set = ((counter >> (31 - bit)) & 1u) != 0;
    for (int dy = 0; dy < kCounterCell && dy < t.height; ++dy) {
      for (int dx = 0; dx < kCounterCell; ++dx) {
        const int x = bit * kCounterCell + dx;
        if (x < t.width) put(t, x, dy, set ? white : black);
      }
    }
  }
}

void paint_moving(const PictureTarget& t, std::uint64_t frame, bool rgb) {
  const auto f = static_cast<std::uint32_t>(frame);
  std::vector<std::uint32_t> row(static_cast<std::size_t>(t.width));
  for (std::int32_t y = 0; y < t.height; ++y) {
    const auto uy = static_cast<std::uint32_t>(y);
    for (std::int32_t x = 0; x < t.width; ++x) {
      const auto ux = static_cast<std::uint32_t>(x);
      row[static_cast<std::size_t>(x)] =
          pixel(static_cast<std::uint8_t>((ux >> 2) + (uy >> 3) + f), static_cast<std::uint8_t>(uy + 2 * f),
                static_cast<std::uint8_t>(ux + 3 * f), rgb);
    }
    std::memcpy(t.bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(t.stride), row.data(),
                row.size() * 4);
  }
  // A box that travels across the picture below the counter.
  const std::int32_t box = std::max(8, std::min(t.width, t.height) / 8);
  const std::int32_t span_x = std::max(1, t.width - box);
  const std::int32_t span_y = std::max(1, t.height - box - 2 * kCounterCell);
  const auto bx = static_cast<std::int32_t>((frame * 7) % static_cast<std::uint64_t>(span_x));
  const auto by = 2 * kCounterCell + static_cast<std::int32_t>((frame * 5) % static_cast<std::uint64_t>(span_y));
  const std::uint32_t colour = pixel(255, static_cast<std::uint8_t>(f * 13), 32, rgb);
  for (std::int32_t y = by; y < std::min(t.height, by + box); ++y) {
    for (std::int32_t x = bx; x < std::min(t.width, bx + box); ++x) put(t, x, y, colour);
  }
  paint_counter(t, f, rgb);
}

// Glyph-like cells of 8x16 pixels with one-pixel strokes, dark on a light page.
void paint_text(const PictureTarget& t, std::uint64_t frame, bool rgb) {
  const std::uint32_t page = pixel(250, 250, 245, rgb);
  const std::uint32_t ink = pixel(20, 24, 32, rgb);
  const std::uint32_t accent = pixel(200, 30, 40, rgb);
  constexpr int cw = 8;
  constexpr int ch = 16;
  const int cols = t.width / cw;
  const int rows = t.height / ch;
  // The last line fills one character per frame, then starts over.
  const int typed_row = rows - 1;
  const int typed = cols > 0 ? static_cast<int>(frame % static_cast<std::uint64_t>(cols + 1)) : 0;
  for (std::int32_t y = 0; y < t.height; ++y) {
    for (std::int32_t x = 0; x < t.width; ++x) {
      const int col = x / cw;
      const int line = y / ch;
      const int gx = x % cw;
      const int gy = y % ch;
      std::uint32_t value = page;
      const bool in_cell = col < cols && line < rows && gx >= 1 && gx <= 5 && gy >= 3 && gy <= 13;
      const bool blank_line = line % 7 == 6;
      const bool shown = line != typed_row || col < typed;
      if (in_cell && !blank_line && shown) {
        const std::uint32_t glyph = hash(static_cast<std::uint32_t>(line * 977 + col * 31 + 7));
        if (glyph % 9 != 0) {  // spaces between words
          // Strokes: a few of the glyph's rows and columns are inked.
          const bool hstroke = ((glyph >> (gy % 8)) & 1u) != 0 && (gy == 3 || gy == 8 || gy == 13);
          const bool vstroke = ((glyph >> (8 + gx)) & 1u) != 0;
          if (hstroke || vstroke) value = (glyph & 0x30000u) == 0x30000u ? accent : ink;
        }
      }
      put(t, x, y, value);
    }
  }
  paint_counter(t, static_cast<std::uint32_t>(frame), rgb);
}

}  // namespace

std::optional<PictureMode> parse_picture_mode(std::string_view text) {
  if (text == "moving") return PictureMode::Moving;
  if (text == "still") return PictureMode::Still;
  if (text == "text") return PictureMode::Text;
  return std::nullopt;
}

std::string_view picture_mode_text(PictureMode mode) {
  switch (mode) {
    case PictureMode::Moving:
      return "moving";
    case PictureMode::Still:
      return "still";
    case PictureMode::Text:
      return "text";
  }
  return "moving";
}

void paint_picture(const PictureTarget& target, PictureMode mode, std::uint64_t frame) {
  if (target.width <= 0 || target.height <= 0 || target.stride < target.width * 4 ||
      target.bytes.size() < static_cast<std::size_t>(target.stride) * static_cast<std::size_t>(target.height)) {
    return;
  }
  const bool rgb = red_first(target.wl_format);
  switch (mode) {
    case PictureMode::Moving:
      paint_moving(target, frame, rgb);
      break;
    case PictureMode::Still:
      paint_moving(target, 0, rgb);
      break;
    case PictureMode::Text:
      paint_text(target, frame, rgb);
      break;
  }
}

std::optional<std::uint32_t> read_frame_counter(std::span<const std::uint8_t> bgra, std::int32_t width,
                                                std::int32_t height, std::int32_t stride) {
  if (width < kCounterBits * kCounterCell || height < kCounterCell) return std::nullopt;
  std::uint32_t value = 0;
  for (int bit = 0; bit < kCounterBits; ++bit) {
    // The middle of the cell decides; the cell must be clean black or white.
    const std::size_t at = static_cast<std::size_t>(kCounterCell / 2) * static_cast<std::size_t>(stride) +
                           static_cast<std::size_t>(bit * kCounterCell + kCounterCell / 2) * 4;
    if (at + 3 >= bgra.size()) return std::nullopt;
    const std::uint8_t b = bgra[at];
    if (b != bgra[at + 1] || b != bgra[at + 2] || (b != 0 && b != 255)) return std::nullopt;
    value = (value << 1) | (b == 255 ? 1u : 0u);
  }
  return value;
}

CursorPicture cursor_picture(std::uint32_t number) {
  const std::int32_t size = number % 2 == 0 ? 24 : 32;
  return {size, size, static_cast<std::int32_t>(number % 5), static_cast<std::int32_t>(number % 3)};
}

void paint_cursor(const PictureTarget& target, std::uint32_t number) {
  if (target.width <= 0 || target.height <= 0 ||
      target.bytes.size() < static_cast<std::size_t>(target.stride) * static_cast<std::size_t>(target.height)) {
    return;
  }
  const bool rgb = red_first(target.wl_format);
  const auto fill = static_cast<std::uint8_t>(40 + number * 50);
  for (std::int32_t y = 0; y < target.height; ++y) {
    for (std::int32_t x = 0; x < target.width; ++x) {
      // An arrow: the lower-left triangle, outlined; transparent elsewhere.
      std::uint32_t value = 0;
      if (x <= y) {
        const bool edge = x == 0 || x == y || y == target.height - 1;
        value = edge ? pixel(0, 0, 0, rgb) : pixel(fill, 255, static_cast<std::uint8_t>(255 - fill), rgb);
      }
      put(target, x, y, value);
    }
  }
}

}  // namespace hypr::sim
