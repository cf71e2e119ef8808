#pragma once
// The desktop theme's palette: reading its colours file, resolving the colours the window
// needs with their fallbacks, and the style sheet that hands them to libadwaita.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::ui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

enum class ThemeMode : std::uint8_t { Dark, Light };

struct Palette {
  ThemeMode mode = ThemeMode::Dark;
  Rgb background, foreground, accent, dark_background, lighter_background, red, green, yellow;
};

// How the style sheet names libadwaita's colours: CSS variables (libadwaita 1.6 on GTK
// 4.16 and later) or the older named colours (`@define-color accent_bg_color ...`).
enum class SheetDialect : std::uint8_t { Variables, NamedColours };

using PaletteMap = std::map<std::string, std::string, std::less<>>;

// Line by line `key = value` pairs; not a general TOML reader.
[[nodiscard]] PaletteMap parse_palette(std::string_view text);
// "#rrggbb" in either letter case.
[[nodiscard]] std::optional<Rgb> parse_colour(std::string_view text);
// Nothing when the palette has no background. `light_marker` tells whether the theme's
// light.mode file exists.
[[nodiscard]] std::optional<Palette> resolve_palette(const PaletteMap& map, bool light_marker);
// The text colour for a background: a translucent near-black or white, whichever
// contrasts more.
[[nodiscard]] std::string foreground_for(Rgb background, SheetDialect dialect);
[[nodiscard]] std::string theme_stylesheet(const Palette& palette, SheetDialect dialect);
[[nodiscard]] std::string colour_text(Rgb colour);

}  // namespace ovrin::ui
