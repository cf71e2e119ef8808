/*
 * Turns key=value palette text into a resolved colour Palette and renders it as a stylesheet.
 * parse_palette collects raw strings per key. resolve_palette picks each colour from a list of
 * alias keys through parse_colour, and fills gaps with fixed or derived defaults. theme_stylesheet
 * then writes the result as CSS custom properties or as @define-color lines. For each filled
 * colour it asks foreground_for, which compares luminance contrast, for the text colour to use on
 * it.
 */
#include "ovrin-ui/palette.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ovrin::ui {
namespace {

// Rounds half up by adding 0.5 before truncation, clamping first so results saturate: 127.4 → 127,
// 127.5 → 128, 300 → 255, -3 → 0.
std::uint8_t round_channel(float value) { return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f)); }

// Converts an 8-bit sRGB channel to linear light with the sRGB transfer curve; the linear segment
// below 0.04045 replaces the power curve near black.
float linear(std::uint8_t channel) {
  const float x = static_cast<float>(channel) / 255.0f;
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

// Relative luminance in 0..1 from linear channels with the Rec. 709 weights; white gives 1 and
// black 0.
float luminance(Rgb c) { return 0.2126f * linear(c.r) + 0.7152f * linear(c.g) + 0.0722f * linear(c.b); }

// Contrast ratio of two luminances, the larger over the smaller, each offset by 0.05. The result
// is at least 1 and does not depend on argument order; white against black gives 21.
float contrast(float a, float b) { return (std::max(a, b) + 0.05f) / (std::min(a, b) + 0.05f); }

// Tries the keys in the given order and returns the first value that parses as a colour; a key
// that is present but holds an unparseable value does not stop the search.
std::optional<Rgb> first_colour(const PaletteMap& map, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto it = map.find(key); it != map.end()) {
      if (auto colour = parse_colour(it->second)) return colour;
    }
  }
  return std::nullopt;
}

// Applies v * factor + offset to each channel with rounding. Factor 0.5 with offset 127.5 moves a
// colour halfway to white: 0 → 128, 255 → 255.
Rgb scaled(Rgb c, float factor, float offset) {
  auto one = [&](std::uint8_t v) { return round_channel(static_cast<float>(v) * factor + offset); };
  return {one(c.r), one(c.g), one(c.b)};
}

// Keys may hold only ASCII letters, digits, '-' and '_', so lines starting with '#' and keys with
// other punctuation are dropped.
bool valid_key(std::string_view key) {
  if (key.empty() || key.front() == '#') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

// Reads one key=value per line, with LF or CRLF endings; lines without '=' are skipped. Spaces and
// quote marks are removed from the key part. If the value holds a quote, the value is the text up
// to the next quote of either kind; otherwise it is the whole trimmed rest. A later line with the
// same key replaces an earlier one. Example: background = "#1e1e2e" # dark gives key background
// and value #1e1e2e.
PaletteMap parse_palette(std::string_view text) {
  PaletteMap map;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // Moves past the newline; a last line without one empties the text and ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key;
    for (char c : line.substr(0, eq)) {
      if (c != ' ' && c != '"' && c != '\'') key.push_back(c);
    }
    if (!valid_key(key)) continue;
    const auto rest = line.substr(eq + 1);
    std::string_view value;
    if (const auto quote = rest.find_first_of("\"'"); quote != std::string_view::npos) {
      const auto after = rest.substr(quote + 1);
      // With no closing quote, find_first_of returns npos and the value runs to the end of the
      // line.
      value = after.substr(0, after.find_first_of("\"'"));
    } else {
      value = trim(rest);
    }
    map.insert_or_assign(std::move(key), std::string(value));
  }
  return map;
}

// Accepts only the exact form #rrggbb with hex digits in either case, so shorthand, alpha or names
// fail. Example: #1E90ff gives r 30, g 144, b 255.
std::optional<Rgb> parse_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<std::uint8_t, 6> digits{};
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = text[i + 1];
    if (c >= '0' && c <= '9') {
      digits[i] = static_cast<std::uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digits[i] = static_cast<std::uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digits[i] = static_cast<std::uint8_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(digits[i] * 16 + digits[i + 1]); };
  return Rgb{byte(0), byte(2), byte(4)};
}

// Fails only when no background alias parses; every other field falls back. The default foreground
// is black on a background with luminance above 0.5 and white otherwise. The dark background
// defaults to 75% of the background, and the lighter background to the background itself.
std::optional<Palette> resolve_palette(const PaletteMap& map, bool light_marker) {
  const auto background = first_colour(map, {"background", "bg", "color0"});
  if (!background) return std::nullopt;
  Palette p;
  p.background = *background;
  p.foreground = first_colour(map, {"foreground", "fg", "color7"})
                     .value_or(luminance(*background) > 0.5f ? Rgb{0, 0, 0} : Rgb{255, 255, 255});
  p.accent = first_colour(map, {"accent", "blue", "color4"}).value_or(Rgb{0x35, 0x84, 0xe4});
  p.dark_background = first_colour(map, {"dark_background", "dark_bg"}).value_or(scaled(*background, 0.75f, 0.0f));
  p.lighter_background = first_colour(map, {"lighter_background", "lighter_bg"}).value_or(*background);
  p.red = first_colour(map, {"red", "color1"}).value_or(Rgb{0xe0, 0x1b, 0x24});
  p.green = first_colour(map, {"green", "color2"}).value_or(Rgb{0x2e, 0xc2, 0x7e});
  p.yellow = first_colour(map, {"yellow", "color3"}).value_or(Rgb{0xe5, 0xa5, 0x0a});

  auto mode = map.find("mode");
  // theme_type is read only when mode is absent. A mode key holding anything other than dark or
  // light falls through to the guess below, even if theme_type is set.
  if (mode == map.end()) mode = map.find("theme_type");
  if (mode != map.end() && mode->second == "dark") {
    p.mode = ThemeMode::Dark;
  } else if (mode != map.end() && mode->second == "light") {
    p.mode = ThemeMode::Light;
  } else {
    // Without an explicit mode, the caller's light marker wins; otherwise the channel sum decides,
    // with anything above 382 counting as light. #808080 sums to 384 and is light; #7f7f7f sums to
    // 381 and is dark.
    const int sum = background->r + background->g + background->b;
    p.mode = light_marker || sum > 382 ? ThemeMode::Light : ThemeMode::Dark;
  }
  return p;
}

// dark approximates the translucent near-black text composited over the background: each channel
// is 20% of the background plus 80% of (0, 0, 6), hence the blue term 0.2b + 4.8. If that
// composite contrasts more with the background than white does, the translucent dark text is
// returned; otherwise white.
std::string foreground_for(Rgb background, SheetDialect dialect) {
  const Rgb blended = scaled(background, 0.2f, 0.0f);
  const Rgb dark{blended.r, blended.g, round_channel(0.2f * static_cast<float>(background.b) + 4.8f)};
  const float l = luminance(background);
  if (contrast(l, luminance(dark)) > contrast(l, 1.0f)) {
    // The Variables dialect uses the space-separated rgb() syntax; the other uses comma-separated
    // rgba().
    return dialect == SheetDialect::Variables ? "rgb(0 0 6 / 80%)" : "rgba(0,0,6,0.8)";
  }
  return "#ffffff";
}

// Lower-case hex with two digits per channel, the same form parse_colour accepts.
std::string colour_text(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// In light mode, header bars use the background and views a half-white blend of it. In dark mode,
// header bars use the lighter background and views the dark background. Cards, dialogs, popovers
// and thumbnails use the lighter background in both modes.
std::string theme_stylesheet(const Palette& p, SheetDialect dialect) {
  const bool light = p.mode == ThemeMode::Light;
  const Rgb surface = p.lighter_background;
  const Rgb header = light ? p.background : p.lighter_background;
  const Rgb view = light ? scaled(p.background, 0.5f, 127.5f) : p.dark_background;
  const auto fg = colour_text(p.foreground);
  const auto bg = colour_text(p.background);
  auto on = [&](Rgb c) { return foreground_for(c, dialect); };

  std::vector<std::pair<std::string_view, std::string>> vars = {
      {"accent-bg-color", colour_text(p.accent)},  {"accent-fg-color", on(p.accent)},
      {"destructive-bg-color", colour_text(p.red)}, {"destructive-fg-color", on(p.red)},
      {"error-bg-color", colour_text(p.red)},       {"error-fg-color", on(p.red)},
      {"success-bg-color", colour_text(p.green)},   {"success-fg-color", on(p.green)},
      {"warning-bg-color", colour_text(p.yellow)},  {"warning-fg-color", on(p.yellow)},
      {"window-bg-color", bg},                       {"window-fg-color", fg},
      {"view-bg-color", colour_text(view)},          {"view-fg-color", fg},
      {"headerbar-bg-color", colour_text(header)},   {"headerbar-fg-color", fg},
      {"headerbar-border-color", fg},                {"headerbar-backdrop-color", bg},
      {"sidebar-bg-color", colour_text(header)},     {"sidebar-fg-color", fg},
      {"sidebar-backdrop-color", bg},                {"secondary-sidebar-bg-color", bg},
      {"secondary-sidebar-fg-color", fg},            {"secondary-sidebar-backdrop-color", bg},
      {"card-bg-color", colour_text(surface)},       {"card-fg-color", fg},
      {"dialog-bg-color", colour_text(surface)},     {"dialog-fg-color", fg},
      {"popover-bg-color", colour_text(surface)},    {"popover-fg-color", fg},
      {"thumbnail-bg-color", colour_text(surface)},  {"thumbnail-fg-color", fg},
  };

  std::string sheet;
  // The Variables dialect writes every slot as a custom property, such as --window-bg-color,
  // inside :root.
  if (dialect == SheetDialect::Variables) {
    sheet = ":root {\n";
    for (const auto& [name, value] : vars) sheet += fmt::format("  --{}: {};\n", name, value);
    sheet += "}\n";
    return sheet;
  }
  // The older named colours have no sidebar or thumbnail colours, and name the plain
  // accent, destructive, success, warning and error colours separately.
  for (const auto& [name, value] : vars) {
    // secondary-sidebar needs its own test because it does not start with sidebar.
    if (name.starts_with("sidebar") || name.starts_with("secondary-sidebar") || name.starts_with("thumbnail")) continue;
    std::string named(name);
    // Named colours use underscores, so window-bg-color becomes window_bg_color.
    std::replace(named.begin(), named.end(), '-', '_');
    sheet += fmt::format("@define-color {} {};\n", named, value);
  }
  const std::pair<std::string_view, Rgb> plain[] = {
      {"accent_color", p.accent}, {"destructive_color", p.red}, {"success_color", p.green},
      {"warning_color", p.yellow}, {"error_color", p.red}};
  for (const auto& [name, colour] : plain) sheet += fmt::format("@define-color {} {};\n", name, colour_text(colour));
  return sheet;
}

}  // namespace ovrin::ui
