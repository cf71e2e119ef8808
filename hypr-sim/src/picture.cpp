#include "hypr-sim/picture.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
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


// --- desktop-like pictures --------------------------------------------------------------
// Painted from rectangles and glyph cells rather than pixel by pixel, so the stand-in can
// paint a 1080p frame in a few milliseconds next to the server it feeds.

struct Rect {
  std::int32_t x, y, w, h;
};

void fill(const PictureTarget& t, Rect r, std::uint32_t value) {
  const std::int32_t x0 = std::max(0, r.x);
  const std::int32_t y0 = std::max(0, r.y);
  const std::int32_t x1 = std::min(t.width, r.x + r.w);
  const std::int32_t y1 = std::min(t.height, r.y + r.h);
  if (x0 >= x1 || y0 >= y1) return;
  // The first row is painted pixel by pixel and copied to the others: no buffer per call,
  // as glyph cells make thousands of calls a frame.
  const auto at = [&](std::int32_t y) {
    return t.bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(t.stride) +
           static_cast<std::size_t>(x0) * 4;
  };
  const auto row_bytes = static_cast<std::size_t>(x1 - x0) * 4;
  auto* first = at(y0);
  for (std::size_t offset = 0; offset < row_bytes; offset += 4) std::memcpy(first + offset, &value, 4);
  for (std::int32_t y = y0 + 1; y < y1; ++y) std::memcpy(at(y), first, row_bytes);
}

constexpr int kGlyphW = 8;
constexpr int kGlyphH = 16;

// One character cell at (x, y): strokes chosen by `code`, clipped to `clip`. Code 0 is a space.
void glyph(const PictureTarget& t, std::int32_t x, std::int32_t y, std::uint32_t code, std::uint32_t ink,
           Rect clip) {
  if (code == 0) return;
  const std::uint32_t g = hash(code);
  for (int gy = 3; gy <= 13; ++gy) {
    const std::int32_t py = y + gy;
    if (py < std::max(0, clip.y) || py >= std::min(t.height, clip.y + clip.h)) continue;
    const bool hstroke = (gy == 3 || gy == 8 || gy == 13) && ((g >> (gy % 8)) & 1u) != 0;
    for (int gx = 1; gx <= 5; ++gx) {
      const std::int32_t px = x + gx;
      if (px < std::max(0, clip.x) || px >= std::min(t.width, clip.x + clip.w)) continue;
      if (hstroke || ((g >> (8 + gx)) & 1u) != 0) put(t, px, py, ink);
    }
  }
}

// The characters of text line `line`, column `col`: words of varied length, lines of
// varied width; 0 where the line has a space or has ended.
std::uint32_t text_char(std::uint64_t line, int col, int cols) {
  const auto l = static_cast<std::uint32_t>(line);
  const int length = cols / 4 + static_cast<int>(hash(l * 2654435761U + 1) % static_cast<std::uint32_t>(cols * 3 / 4 + 1));
  if (col >= length) return 0;
  const std::uint32_t code = hash(l * 977U + static_cast<std::uint32_t>(col) * 31U + 7U);
  return code % 7 == 0 ? 0 : code | 1u;
}

// A window: border, title bar with three buttons, body of `body` colour; returns the body.
Rect window(const PictureTarget& t, Rect r, std::uint32_t body, bool rgb) {
  fill(t, r, pixel(90, 100, 120, rgb));
  fill(t, {r.x + 1, r.y + 1, r.w - 2, 26}, pixel(48, 52, 64, rgb));
  for (int b = 0; b < 3; ++b) fill(t, {r.x + r.w - 22 - b * 20, r.y + 8, 12, 12}, pixel(200, 90 + b * 50, 80, rgb));
  const Rect inner{r.x + 1, r.y + 28, r.w - 2, r.h - 29};
  fill(t, inner, body);
  return inner;
}

// Lines of text from `first_line` on, filling `area` with a margin; `chars` (when set)
// cuts the text off after that many characters, counted over the lines shown.
void text_block(const PictureTarget& t, Rect area, std::uint64_t first_line, std::uint32_t ink,
                std::optional<std::uint64_t> chars = std::nullopt) {
  const int cols = std::max(1, (area.w - 16) / kGlyphW);
  const int rows = std::max(0, (area.h - 8) / kGlyphH);
  std::uint64_t drawn = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (chars && drawn >= *chars) return;
      ++drawn;
      glyph(t, area.x + 8 + c * kGlyphW, area.y + 4 + r * kGlyphH, text_char(first_line + static_cast<std::uint64_t>(r), c, cols),
            ink, area);
    }
  }
}

// Sizes scale with the picture so that small test pictures keep every part.
Rect part(const PictureTarget& t, double x, double y, double w, double h) {
  return {static_cast<std::int32_t>(t.width * x), static_cast<std::int32_t>(t.height * y),
          static_cast<std::int32_t>(t.width * w), static_cast<std::int32_t>(t.height * h)};
}

// Wallpaper, a top bar and a side panel window: the parts of the desktop that never change.
void desktop_background(const PictureTarget& t, bool rgb) {
  for (std::int32_t y = 0; y < t.height; ++y) {
    const auto shade = static_cast<std::uint8_t>(40 + (y * 60) / std::max(1, t.height));
    fill(t, {0, y, t.width, 1}, pixel(static_cast<std::uint8_t>(shade / 2), static_cast<std::uint8_t>(shade / 2 + 10), shade, rgb));
  }
  fill(t, {0, 0, t.width, 2 * kCounterCell + 12}, pixel(24, 26, 32, rgb));
  const Rect notes = window(t, part(t, 0.66, 0.08, 0.3, 0.55), pixel(250, 250, 245, rgb), rgb);
  text_block(t, notes, 1000, pixel(20, 24, 32, rgb));
}

// The terminal, showing text lines from `scroll` on and the cursor when `cursor_on`.
void terminal(const PictureTarget& t, std::uint64_t scroll, bool cursor_on, bool rgb) {
  const Rect body = window(t, part(t, 0.05, 0.1, 0.56, 0.6), pixel(30, 32, 40, rgb), rgb);
  text_block(t, body, scroll, pixel(200, 210, 200, rgb));
  const int rows = std::max(0, (body.h - 8) / kGlyphH);
  if (cursor_on && rows > 0) {
    const int cols = std::max(1, (body.w - 16) / kGlyphW);
    int end = 0;
    while (end < cols && text_char(scroll + static_cast<std::uint64_t>(rows - 1), end, cols) != 0) ++end;
    fill(t, {body.x + 8 + end * kGlyphW, body.y + 4 + (rows - 1) * kGlyphH, kGlyphW, kGlyphH},
         pixel(200, 210, 200, rgb));
  }
}

void paint_desktop(const PictureTarget& t, std::uint64_t frame, bool rgb) {
  desktop_background(t, rgb);
  terminal(t, frame, (frame / 15) % 2 == 0, rgb);
  paint_counter(t, static_cast<std::uint32_t>(frame), rgb);
}

void paint_typing(const PictureTarget& t, std::uint64_t frame, bool rgb) {
  desktop_background(t, rgb);
  terminal(t, 0, false, rgb);
  const Rect page = window(t, part(t, 0.2, 0.3, 0.5, 0.62), pixel(252, 252, 250, rgb), rgb);
  // Three characters a frame; a full page starts over.
  const int cols = std::max(1, (page.w - 16) / kGlyphW);
  const int rows = std::max(1, (page.h - 8) / kGlyphH);
  const auto capacity = static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows);
  text_block(t, page, 500, pixel(20, 24, 32, rgb), (frame * 3) % (capacity + 1));
  paint_counter(t, static_cast<std::uint32_t>(frame), rgb);
}

void paint_window_drag(const PictureTarget& t, std::uint64_t frame, bool rgb) {
  desktop_background(t, rgb);
  terminal(t, 0, false, rgb);
  const Rect size = part(t, 0, 0, 0.33, 0.37);
  // Bounces inside the picture below the top bar, 8 pixels right and 5 down a frame.
  const auto bounce = [](std::uint64_t step, std::int32_t span) {
    const auto s = static_cast<std::uint64_t>(std::max(1, span));
    const auto p = step % (2 * s);
    return static_cast<std::int32_t>(p < s ? p : 2 * s - p);
  };
  const std::int32_t top = 2 * kCounterCell + 12;
  const Rect r{bounce(frame * 8, t.width - size.w), top + bounce(frame * 5, t.height - top - size.h), size.w, size.h};
  const Rect body = window(t, r, pixel(236, 240, 246, rgb), rgb);
  text_block(t, body, 2000, pixel(30, 40, 80, rgb));
  paint_counter(t, static_cast<std::uint32_t>(frame), rgb);
}

void paint_video(const PictureTarget& t, std::uint64_t frame, bool rgb) {
  fill(t, {0, 0, t.width, t.height}, pixel(248, 248, 248, rgb));
  fill(t, {0, 0, t.width, 2 * kCounterCell + 12}, pixel(24, 26, 32, rgb));
  text_block(t, {0, 2 * kCounterCell + 12, t.width, t.height}, 3000, pixel(40, 40, 48, rgb));
  const std::int32_t w = std::min(640, t.width);
  const std::int32_t h = std::min(360, t.height);
  const Rect v{(t.width - w) / 2, (t.height - h) / 2, w, h};
  const auto f = static_cast<std::uint32_t>(frame);
  for (std::int32_t y = 0; y < v.h; ++y) {
    const auto uy = static_cast<std::uint32_t>(y);
    for (std::int32_t x = 0; x < v.w; ++x) {
      const auto ux = static_cast<std::uint32_t>(x);
      put(t, v.x + x, v.y + y,
          pixel(static_cast<std::uint8_t>((ux + 2 * f) / 3 + (uy >> 2)), static_cast<std::uint8_t>((uy + f) / 2),
                static_cast<std::uint8_t>(128 + ((ux - 3 * f) >> 3)), rgb));
    }
  }
  const std::int32_t box = h / 4;
  fill(t, {v.x + static_cast<std::int32_t>((frame * 6) % static_cast<std::uint64_t>(std::max(1, w - box))), v.y + h / 3, box, box},
       pixel(250, 220, 40, rgb));
  paint_counter(t, static_cast<std::uint32_t>(frame), rgb);
}

}  // namespace

std::optional<PictureMode> parse_picture_mode(std::string_view text) {
  if (text == "stress" || text == "moving") return PictureMode::Moving;
  if (text == "still") return PictureMode::Still;
  if (text == "text") return PictureMode::Text;
  if (text == "desktop") return PictureMode::Desktop;
  if (text == "typing") return PictureMode::Typing;
  if (text == "window-drag") return PictureMode::WindowDrag;
  if (text == "video") return PictureMode::Video;
  return std::nullopt;
}

std::string_view picture_mode_text(PictureMode mode) {
  switch (mode) {
    case PictureMode::Moving:
      return "stress";
    case PictureMode::Still:
      return "still";
    case PictureMode::Text:
      return "text";
    case PictureMode::Desktop:
      return "desktop";
    case PictureMode::Typing:
      return "typing";
    case PictureMode::WindowDrag:
      return "window-drag";
    case PictureMode::Video:
      return "video";
  }
  return "stress";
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
    case PictureMode::Desktop:
      paint_desktop(target, frame, rgb);
      break;
    case PictureMode::Typing:
      paint_typing(target, frame, rgb);
      break;
    case PictureMode::WindowDrag:
      paint_window_drag(target, frame, rgb);
      break;
    case PictureMode::Video:
      paint_video(target, frame, rgb);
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
