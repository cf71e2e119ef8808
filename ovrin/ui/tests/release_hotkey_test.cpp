/*
 * Tests the release hotkey: how parse_release_hotkey reads chord and double-tap spellings, its
 * errors, and the hint text. It also checks how match_release_hotkey, with a TapState carried
 * across calls, decides whether a key event fires the hotkey.
 */
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "ovrin-ui/release_hotkey.hpp"

namespace ovrin::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records a failure and returns an empty Chord when the text does not parse or is not a chord, so
// the calling test can go on.
ReleaseHotkey::Chord chord_of(std::string_view text) {
  auto parsed = parse_release_hotkey(text);
  EXPECT_TRUE(parsed) << text;
  const auto* chord = parsed ? std::get_if<ReleaseHotkey::Chord>(&parsed->kind) : nullptr;
  EXPECT_NE(chord, nullptr) << text;
  return chord != nullptr ? *chord : ReleaseHotkey::Chord{};
}

// Calls the matcher without the translated-symbol case: false and a zero keyval.
bool fires(const ReleaseHotkey& hotkey, guint keyval, guint state, TapState& tap, Clock::time_point now = {}) {
  return match_release_hotkey(hotkey, keyval, state, false, 0, tap, now);
}

TEST(ReleaseHotkey, SpellingsOfOneChord) {
  // Case, spaces around '+', outer spaces and "esc" for Escape all give the same chord.
  for (const auto* text : {"Shift+Escape", "shift + esc", "SHIFT+ESCAPE", " shift+escape "}) {
    const auto chord = chord_of(text);
    EXPECT_EQ(chord.mods, GDK_SHIFT_MASK) << text;
    EXPECT_EQ(chord.key, GDK_KEY_Escape) << text;
  }
  EXPECT_EQ(chord_of("ctrl+alt+super+f1").mods, GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK);
  EXPECT_EQ(chord_of("ctrl+alt+super+f1").key, GDK_KEY_F1);
  // win, logo and meta all mean super, and repeating it adds nothing.
  EXPECT_EQ(chord_of("win+logo+meta+q").mods, GDK_SUPER_MASK);
  // The last part is the key; "a", which is not a modifier, adds no modifier.
  const auto b = chord_of("a+b");
  EXPECT_EQ(b.mods, 0U);
  EXPECT_EQ(b.key, GDK_KEY_b);
}

TEST(ReleaseHotkey, ErrorsAndNoHotkey) {
  EXPECT_EQ(parse_release_hotkey("ctrl+shift").error(), "no key in release hotkey 'ctrl+shift'");
  EXPECT_EQ(parse_release_hotkey("ctrl+foo").error(), "unknown key 'foo'");
  // The part after "double-" is looked up as a key.
  EXPECT_EQ(parse_release_hotkey("double-nokey").error(), "unknown key 'nokey'");
  for (const auto* text : {"", "   ", "None", "NONE"}) {
    const auto parsed = parse_release_hotkey(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_TRUE(std::holds_alternative<ReleaseHotkey::None>(parsed->kind)) << text;
    EXPECT_FALSE(capture_hint_text(*parsed));
  }
}

TEST(ReleaseHotkey, CaptureHint) {
  EXPECT_EQ(capture_hint_text(*parse_release_hotkey("shift+escape")), "Shortcuts captured — Shift+Esc to release");
  // Modifiers are shown as Ctrl, Alt, Shift, Super whatever order they were written in.
  EXPECT_EQ(capture_hint_text(*parse_release_hotkey("super+shift+alt+ctrl+q")),
            "Shortcuts captured — Ctrl+Alt+Shift+Super+q to release");
  EXPECT_EQ(capture_hint_text(*parse_release_hotkey("double:escape")),
            "Shortcuts captured — double-tap Esc to release");
}

TEST(ReleaseHotkey, ChordNeedsExactlyItsModifiers) {
  TapState tap;
  const auto ctrl_alt_q = *parse_release_hotkey("ctrl+alt+q");
  EXPECT_TRUE(fires(ctrl_alt_q, GDK_KEY_q, GDK_CONTROL_MASK | GDK_ALT_MASK, tap));
  // Caps Lock is ignored, but an extra Shift or a missing Alt stops a match.
  EXPECT_TRUE(fires(ctrl_alt_q, GDK_KEY_Q, GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_LOCK_MASK, tap));  // Caps Lock
  EXPECT_FALSE(fires(ctrl_alt_q, GDK_KEY_Q, GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SHIFT_MASK, tap));
  EXPECT_FALSE(fires(ctrl_alt_q, GDK_KEY_q, GDK_CONTROL_MASK, tap));
  const auto shift_tab = *parse_release_hotkey("shift+tab");
  // Shift+Tab arrives as ISO_Left_Tab and still matches.
  EXPECT_TRUE(fires(shift_tab, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK, tap));
  // The translated symbol counts: shift+1 although the event carries "!".
  const auto shift_1 = *parse_release_hotkey("shift+1");
  EXPECT_FALSE(fires(shift_1, GDK_KEY_exclam, GDK_SHIFT_MASK, tap));
  EXPECT_TRUE(match_release_hotkey(shift_1, GDK_KEY_exclam, GDK_SHIFT_MASK, true, GDK_KEY_1, tap, {}));
  // The default hotkey is None and never fires.
  EXPECT_FALSE(fires(ReleaseHotkey{}, GDK_KEY_Escape, 0, tap));
}

TEST(ReleaseHotkey, DoubleTapWithinFourHundredMilliseconds) {
  const auto hotkey = *parse_release_hotkey("double-esc");
  const Clock::time_point t0{1s};
  TapState tap;
  EXPECT_FALSE(fires(hotkey, GDK_KEY_Escape, 0, tap, t0));
  EXPECT_FALSE(fires(hotkey, GDK_KEY_a, 0, tap, t0 + 100ms));  // other keys leave the tap alone
  // The second press comes exactly 400 ms after the first, so the limit is inclusive; modifiers do
  // not matter for a double tap.
  EXPECT_TRUE(fires(hotkey, GDK_KEY_Escape, GDK_SHIFT_MASK, tap, t0 + 400ms));
  // A third press starts a new pair.
  EXPECT_FALSE(fires(hotkey, GDK_KEY_Escape, 0, tap, t0 + 500ms));
  EXPECT_FALSE(fires(hotkey, GDK_KEY_Escape, 0, tap, t0 + 901ms));  // too late: a new first press
  // 99 ms after the new first press at 901 ms.
  EXPECT_TRUE(fires(hotkey, GDK_KEY_Escape, 0, tap, t0 + 1000ms));
  // A clock that reads earlier than the first press counts as no time passed.
  EXPECT_FALSE(fires(hotkey, GDK_KEY_Escape, 0, tap, t0 + 2s));
  // This clock reads 1 s before the press at 2 s, which counts as 0 ms, so it fires.
  EXPECT_TRUE(fires(hotkey, GDK_KEY_Escape, 0, tap, t0 + 1s));
}

}  // namespace
}  // namespace ovrin::ui
