/*
 * Checks the palette path from text to stylesheet. parse_palette reads key = value lines into a
 * map. resolve_palette picks the theme mode and fills unset colours with defaults.
 * theme_stylesheet then writes the result as CSS variables or as @define-color lines.
 */
#include <gtest/gtest.h>

#include "ovrin-ui/palette.hpp"

namespace ovrin::ui {
namespace {

// A malformed literal makes value() throw, which fails the test.
Rgb hex(const char* text) { return parse_colour(text).value(); }

TEST(Palette, ParsesLinesLikeTheDesktopWrites) {
  // The section header, the # comment, the line without '=', the #-prefixed key and 'we!rd' are
  // all dropped. Spaces are removed from keys, unbalanced quotes are stripped, text after a second
  // '#' stays in the value, and the later fg wins.
  const auto map = parse_palette(
      "[colors]\r\n# note\nbackground = '#FAFAFA'\nbad key = \"#ffffff\"\naccent = #123456 # trailing\n"
      "\"quoted\" = \"#010203\nno equals here\n#commented = #000000\nwe!rd = #000000\nfg=  #abcdef  \nfg = #000001\n");
  EXPECT_EQ(map.at("background"), "#FAFAFA");
  EXPECT_EQ(map.at("badkey"), "#ffffff");
  EXPECT_EQ(map.at("accent"), "#123456 # trailing");
  EXPECT_EQ(map.at("quoted"), "#010203");
  EXPECT_EQ(map.at("fg"), "#000001");
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(parse_colour("#FAFAFA"), (Rgb{250, 250, 250}));
  // Only '#' followed by exactly six hex digits parses; trailing text and the empty string both
  // fail.
  for (const char* bad : {"#fafaf", "fafafa0", "#fafafg", "#123456 # trailing", ""}) EXPECT_FALSE(parse_colour(bad));
}

TEST(Palette, BackgroundAloneResolvesWithDefaults) {
  // #1a1b26 resolves Dark, so the foreground defaults to white and the view background darkens
  // channels 26, 27, 38 to 20, 20, 29.
  const auto p = resolve_palette(parse_palette("background = #1a1b26\n"), false).value();
  EXPECT_EQ(p.mode, ThemeMode::Dark);
  EXPECT_EQ(p.foreground, hex("#ffffff"));
  EXPECT_EQ(p.accent, hex("#3584e4"));
  EXPECT_EQ(p.red, hex("#e01b24"));
  EXPECT_EQ(p.green, hex("#2ec27e"));
  EXPECT_EQ(p.yellow, hex("#e5a50a"));
  EXPECT_EQ(p.dark_background, hex("#14141d"));
  EXPECT_EQ(p.lighter_background, hex("#1a1b26"));
  const auto sheet = theme_stylesheet(p, SheetDialect::Variables);
  EXPECT_EQ(sheet.substr(0, 40), ":root {\n  --accent-bg-color: #3584e4;\n  ");
  EXPECT_NE(sheet.find("  --view-bg-color: #14141d;\n"), std::string::npos);
  EXPECT_NE(sheet.find("  --headerbar-bg-color: #1a1b26;\n"), std::string::npos);
  EXPECT_NE(sheet.find("  --card-bg-color: #1a1b26;\n"), std::string::npos);
  EXPECT_NE(sheet.find("  --thumbnail-fg-color: #ffffff;\n}\n"), std::string::npos);
  // The 34 newlines are the ':root {' line, 32 variable lines and the closing brace.
  EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\n'), 34);
}

TEST(Palette, ModeAndKeyPrecedence) {
  struct Case {
    const char* text;
    bool light_marker;
    ThemeMode mode;
  };
  // The mode value is case-sensitive, so "Dark" yields to the light marker. With no mode key and
  // no marker, the channel sum decides: 384 is light and 382 is dark.
  const Case cases[] = {
      {"background = #000000\nmode = \"dark\"", true, ThemeMode::Dark},
      {"background = #000000\nmode = \"Dark\"", true, ThemeMode::Light},
      {"background = #000000\ntheme_type = light", false, ThemeMode::Light},
      {"background = #808080", false, ThemeMode::Light},  // channel sum 384
      {"background = #7f7f80", false, ThemeMode::Dark},   // 382
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_palette(parse_palette(c.text), c.light_marker).value().mode, c.mode) << c.text;
  }
  // bg holds no colour, so color0 becomes the background, and an explicit accent wins over blue.
  const auto p = resolve_palette(parse_palette("bg = nope\ncolor0 = #fafafa\nblue = #0000ff\naccent = #00ff00"), false);
  EXPECT_EQ(p->background, hex("#fafafa"));
  EXPECT_EQ(p->accent, hex("#00ff00"));
  EXPECT_EQ(p->foreground, hex("#000000"));
  // A palette with only a foreground has no background, so it does not resolve.
  EXPECT_FALSE(resolve_palette(parse_palette("foreground = #ffffff"), false));

  const auto light = theme_stylesheet(*p, SheetDialect::Variables);
  EXPECT_NE(light.find("--view-bg-color: #fdfdfd;"), std::string::npos) << light;  // 250 / 2 + 127.5, rounded
  EXPECT_NE(light.find("--headerbar-bg-color: #fafafa;"), std::string::npos);
}

TEST(Palette, ForegroundForContrast) {
  // Light backgrounds, the yellow included, get dark 80 % text written in each dialect's syntax;
  // black gets white.
  EXPECT_EQ(foreground_for(hex("#ffffff"), SheetDialect::Variables), "rgb(0 0 6 / 80%)");
  EXPECT_EQ(foreground_for(hex("#ffffff"), SheetDialect::NamedColours), "rgba(0,0,6,0.8)");
  EXPECT_EQ(foreground_for(hex("#000000"), SheetDialect::Variables), "#ffffff");
  EXPECT_EQ(foreground_for(hex("#e5a50a"), SheetDialect::Variables), "rgb(0 0 6 / 80%)");
}

TEST(Palette, NamedColourSheetLeavesOutWhatOlderLibadwaitaLacks) {
  const auto p = resolve_palette(parse_palette("background = #ffffff"), false).value();
  const auto sheet = theme_stylesheet(p, SheetDialect::NamedColours);
  EXPECT_NE(sheet.find("@define-color accent_bg_color #3584e4;\n"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("@define-color headerbar_bg_color #ffffff;\n"), std::string::npos);
  EXPECT_NE(sheet.find("@define-color success_color #2ec27e;\n"), std::string::npos);
  EXPECT_NE(sheet.find("@define-color warning_fg_color rgba(0,0,6,0.8);\n"), std::string::npos);
  EXPECT_EQ(sheet.find("sidebar"), std::string::npos);
  EXPECT_EQ(sheet.find("thumbnail"), std::string::npos);
  EXPECT_EQ(sheet.find("--"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::ui
