// Keymap compilation and the modifier state the virtual keyboard sends.

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include "hypr-input/keymap.hpp"

namespace hypr::input {
namespace {

// Evdev key codes used by the tests; the xkb code of a key is its evdev code plus 8, so Caps Lock
// 58 becomes 66, as the static_assert further down checks.
constexpr std::uint32_t kLeftShift = 42;
constexpr std::uint32_t kCapsLock = 58;
constexpr std::uint32_t kKeyA = 30;

// A small hand-written keymap whose virtual modifiers are Alpha (index 8) and Beta (9);
// only Left Shift (evdev 42) has a symbol.
std::string tiny_keymap(const std::string& virtual_mods) {
  // The keycode of <LFSH> is 50, which is evdev 42 plus 8, so update_key_state and keysym_name
  // find Left Shift there and no other evdev code resolves to a key.
  return "xkb_keymap {\n"
         "  xkb_keycodes \"t\" { minimum = 8; maximum = 255; <LFSH> = 50; };\n"
         "  xkb_types \"t\" { virtual_modifiers " + virtual_mods + ";\n"
         "    type \"ONE_LEVEL\" { modifiers = none; map[none] = Level1; level_name[Level1] = \"Any\"; };\n"
         "  };\n"
         "  xkb_compat \"t\" { };\n"
         "  xkb_symbols \"t\" { key <LFSH> { [ Shift_L ] }; };\n"
         "};\n";
}

// Throws instead of asserting, because gtest's ASSERT macros need a void function; a failed
// compile then ends the test with the xkb error text.
CompiledKeymap compile(const std::string& text) {
  auto keymap = compile_keymap_text(text);
  if (!keymap) throw std::runtime_error(keymap.error().text());
  return std::move(*keymap);
}

// Only the layout differs from the default names; a comma-separated list such as "us,de" yields
// one layout group per entry, which the group and carry tests rely on.
CompiledKeymap from_layouts(const std::string& layouts) {
  KeymapNames names = default_keymap_names();
  names.layout = layouts;
  auto text = keymap_text_from_names(names);
  if (!text) throw std::runtime_error(text.error().text());
  return compile(*text);
}

// Turns a modifier's index into its mask bit: Shift at index 0 gives 1 and Lock at index 1 gives
// 2, the value seen in the wire modifiers. EXPECT is used because the helper returns a value.
std::uint32_t bit(const CompiledKeymap& keymap, const char* mod) {
  const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap.keymap.get(), mod);
  EXPECT_NE(index, XKB_MOD_INVALID) << mod;
  return std::uint32_t{1} << index;
}

// Strings are quoted with the quote, backslash and newline escaped; options print as None when
// unset and as Some("...") when set.
TEST(KeymapNames, TextFormQuotesAndEscapes) {
  EXPECT_EQ(default_keymap_names().text(),
            R"(KeymapNames { rules: "", model: "", layout: "us", variant: "", options: None })");
  const KeymapNames names{"evdev", "pc105", "us,de", "a\"b\\c\n", std::string("caps:escape")};
  EXPECT_EQ(names.text(),
            R"(KeymapNames { rules: "evdev", model: "pc105", layout: "us,de", variant: "a\"b\\c\n", options: Some("caps:escape") })");
}

// The default keymap must be byte-identical to what keymap_text_from_names yields for the default
// names, and it must start with no modifier active.
TEST(CompileKeymap, DefaultKeymapIsLibxkbcommonsTextForTheUsNames) {
  const auto text = keymap_text_from_names(default_keymap_names());
  ASSERT_TRUE(text) << text.error().text();
  const auto keymap = default_keymap();
  ASSERT_TRUE(keymap) << keymap.error().text();
  EXPECT_EQ(keymap->text, *text);
  // rfind with position 0 only matches at the start, so this checks that the text begins with
  // "xkb_keymap {".
  EXPECT_EQ(keymap->text.rfind("xkb_keymap {", 0), 0U);
  EXPECT_EQ(keymap->modifiers, ModifierState{});

  // The text is kept byte for byte, so a re-sent keymap compares equal.
  const CompiledKeymap again = compile(keymap->text);
  EXPECT_EQ(again.text, keymap->text);
}

// Name-based failures embed the names' text form, while text failures share one fixed message for
// empty, truncated or junk input. keysym_name compiles its text first, so it reports the same
// error.
TEST(CompileKeymap, FailuresCarryTheirTexts) {
  KeymapNames names = default_keymap_names();
  names.layout = "no-such-layout";
  const auto text = keymap_text_from_names(names);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::Xkb);
  EXPECT_EQ(text.error().text(),
            R"(xkb: cannot compile keymap KeymapNames { rules: "", model: "", layout: "no-such-layout", variant: "", options: None })");

  for (const char* bad : {"", "xkb_keymap { nonsense", "not a keymap"}) {
    const auto keymap = compile_keymap_text(bad);
    ASSERT_FALSE(keymap) << bad;
    EXPECT_EQ(keymap.error().text(), "xkb: cannot compile keymap text");
    const auto sym = keysym_name(bad, kCapsLock);
    ASSERT_FALSE(sym);
    EXPECT_EQ(sym.error().text(), "xkb: cannot compile keymap text");
  }
}

// compile_keymap_text takes a string_view, so the bytes after the view must not be read. The
// compiled keymap keeps exactly the view's bytes as its text.
TEST(CompileKeymap, TextNeedsNoTerminatingNul) {
  const std::string text = tiny_keymap("Alpha,Beta");
  // Compile a view into a larger buffer: only the view's bytes may be read.
  const std::string padded = text + "garbage that would not compile";
  const auto keymap = compile_keymap_text(std::string_view(padded).substr(0, text.size()));
  ASSERT_TRUE(keymap) << keymap.error().text();
  EXPECT_EQ(keymap->text, text);
}

// update_key_state returns a state only when the serialized modifiers change, and it stores that
// state in keymap.modifiers, so callers send a modifiers event only on a change.
TEST(KeyState, ShiftPressReportsChangesOnly) {
  CompiledKeymap keymap = from_layouts("us");
  const std::uint32_t shift = bit(keymap, "Shift");

  auto changed = update_key_state(keymap, kLeftShift, true);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (ModifierState{shift, 0, 0, 0}));
  EXPECT_EQ(keymap.modifiers, *changed);

  // A second press of a key that is already held changes nothing, so nothing would be sent.
  EXPECT_EQ(update_key_state(keymap, kLeftShift, true), std::nullopt);
  EXPECT_EQ(update_key_state(keymap, kKeyA, true), std::nullopt);  // not a modifier
  EXPECT_EQ(update_key_state(keymap, kKeyA, false), std::nullopt);

  // One release undoes both presses: the compositor saw the key go up, so must the state.
  changed = update_key_state(keymap, kLeftShift, false);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, ModifierState{});
  // After the single release Shift is up, and a further release has nothing to undo.
  EXPECT_EQ(update_key_state(keymap, kLeftShift, false), std::nullopt);
}

// The first Caps Lock press locks Lock; the repeated press while it is held must not toggle it
// back.
TEST(KeyState, RepeatedCapsLockPressTogglesOnce) {
  CompiledKeymap keymap = from_layouts("us");
  const std::uint32_t lock = bit(keymap, "Lock");
  ASSERT_TRUE(update_key_state(keymap, kCapsLock, true));
  EXPECT_EQ(update_key_state(keymap, kCapsLock, true), std::nullopt);
  (void)update_key_state(keymap, kCapsLock, false);
  EXPECT_EQ(keymap.modifiers, (ModifierState{0, 0, lock, 0}));
  // The next full press and release unlocks again.
  (void)update_key_state(keymap, kCapsLock, true);
  (void)update_key_state(keymap, kCapsLock, false);
  EXPECT_EQ(keymap.modifiers, ModifierState{});
}

// The conversion saturates at 4294967295 instead of wrapping: 4294967287 plus 8 reaches exactly
// that value, and every larger code clamps to it.
TEST(KeyState, EvdevCodesMapToXkbCodesWithoutWrapping) {
  static_assert(xkb_keycode_from_evdev(0) == 8);
  static_assert(xkb_keycode_from_evdev(kCapsLock) == 66);
  static_assert(xkb_keycode_from_evdev(4294967287U) == 4294967295U);
  static_assert(xkb_keycode_from_evdev(4294967288U) == 4294967295U);
  static_assert(xkb_keycode_from_evdev(4294967290U) == 4294967295U);
  static_assert(xkb_keycode_from_evdev(4294967295U) == 4294967295U);
  // Wrapping would have turned 4294967290 into 2 and 4294967295 into 7; the saturated code
  // is no key at all, so nothing changes.
  CompiledKeymap keymap = from_layouts("us");
  // A saturated code matches no key in the keymap, so update_key_state reports no change.
  EXPECT_EQ(update_key_state(keymap, 4294967290U, true), std::nullopt);
  EXPECT_EQ(update_key_state(keymap, 4294967295U, true), std::nullopt);
}

// apply_lock_state only sets or clears the locked Lock and Mod2 bits; depressed, latched, other
// locked modifiers and the locked layout stay. It returns the state even when nothing changes.
TEST(LockState, SetsCapsAndNumLockKeepingEverythingElse) {
  CompiledKeymap keymap = from_layouts("us,de");
  const std::uint32_t shift = bit(keymap, "Shift");
  const std::uint32_t lock = bit(keymap, "Lock");
  const std::uint32_t mod2 = bit(keymap, "Mod2");
  const std::uint32_t mod3 = bit(keymap, "Mod3");
  // Held Shift, a locked Mod3 and the second layout locked beforehand.
  xkb_state_update_mask(keymap.state.get(), 0, 0, mod3, 0, 0, 1);
  (void)update_key_state(keymap, kLeftShift, true);

  ModifierState m = apply_lock_state(keymap, true, false);
  EXPECT_EQ(m.depressed, shift);
  EXPECT_EQ(m.latched, 0U);
  // The comparison is masked to the three bits under test; Mod2 is the Num Lock modifier here, as
  // the check of XKB_MOD_NAME_NUM below shows.
  EXPECT_EQ(m.locked & (lock | mod2 | mod3), lock | mod3);
  EXPECT_EQ(m.group, 1U);
  EXPECT_EQ(keymap.modifiers, m);
  // Nothing changes, and the values still come back.
  EXPECT_EQ(apply_lock_state(keymap, true, false), m);

  // Caps off and Num on: Lock is cleared and Mod2 set, while Mod3 stays locked.
  m = apply_lock_state(keymap, false, true);
  EXPECT_EQ(m.locked & (lock | mod2 | mod3), mod2 | mod3);
  EXPECT_EQ(xkb_state_mod_name_is_active(keymap.state.get(), XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED), 0);
  EXPECT_EQ(xkb_state_mod_name_is_active(keymap.state.get(), XKB_MOD_NAME_NUM, XKB_STATE_MODS_LOCKED), 1);
}

// The locked layout index is carried over only when the new keymap has that many layouts.
TEST(CarryState, LockedLayoutCarriesOnlyWhenTheNewKeymapHasIt) {
  CompiledKeymap old = from_layouts("us,de,fr");
  xkb_state_update_mask(old.state.get(), 0, 0, 0, 0, 0, 2);

  CompiledKeymap three = from_layouts("us,de,fr");
  // Three layouts again, so the locked group 2 survives.
  EXPECT_EQ(carry_keymap_state(three, old, {}).group, 2U);

  CompiledKeymap one = from_layouts("us");
  // A one-layout keymap has no group 2, so the group falls back to 0, and with nothing else set
  // the whole state is zero.
  const ModifierState m = carry_keymap_state(one, old, {});
  EXPECT_EQ(m, ModifierState{});
  EXPECT_EQ(one.modifiers, m);
}

// Locked modifiers are matched by name between the keymaps: Lock and Beta survive, and Alpha has
// no counterpart, so it is dropped.
TEST(CarryState, LockedModifiersCarryByNameAndUnknownOnesAreDropped) {
  CompiledKeymap old = compile(tiny_keymap("Alpha,Beta"));
  const std::uint32_t old_lock = bit(old, "Lock");
  xkb_state_update_mask(old.state.get(), 0, 0, old_lock | bit(old, "Alpha") | bit(old, "Beta"), 0, 0, 0);

  // Beta sits at another index in the new keymap, and Alpha does not exist there.
  CompiledKeymap next = compile(tiny_keymap("Gamma,Delta,Beta"));
  // This guards that the test really exercises the by-name mapping and not a copy of the bits.
  ASSERT_NE(bit(next, "Beta"), bit(old, "Beta"));
  const ModifierState m = carry_keymap_state(next, old, {});
  EXPECT_EQ(m.locked, bit(next, "Lock") | bit(next, "Beta"));
}

// The held evdev codes are pressed again in the new state, so depressed comes from real key
// presses; the latched Control is not carried.
TEST(CarryState, HeldKeysArePressedAgainAndLatchesDoNotSurvive) {
  CompiledKeymap old = from_layouts("us");
  const std::uint32_t shift = bit(old, "Shift");
  const std::uint32_t control = bit(old, "Control");
  const std::uint32_t lock = bit(old, "Lock");
  (void)update_key_state(old, kLeftShift, true);
  xkb_state_update_mask(old.state.get(), shift, control, lock, 0, 0, 0);

  CompiledKeymap next = from_layouts("de");
  // Key A is held but is not a modifier, so only Shift shows in depressed.
  const ModifierState m = carry_keymap_state(next, old, {kKeyA, kLeftShift});
  EXPECT_EQ(m.depressed, bit(next, "Shift"));
  EXPECT_EQ(m.latched, 0U);
  EXPECT_EQ(m.locked, bit(next, "Lock"));
  EXPECT_EQ(next.modifiers, m);
  // The pressed keys are really down in the new state, so releasing Shift reports a change.
  const auto released = update_key_state(next, kLeftShift, false);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->depressed, 0U);
}

// reset_keymap_state clears pressed keys, latches, locks and the layout, and zeroes the stored
// modifiers.
TEST(ResetState, ForgetsPressedLatchedAndLockedState) {
  CompiledKeymap keymap = from_layouts("us,de");
  (void)update_key_state(keymap, kLeftShift, true);
  (void)apply_lock_state(keymap, true, true);
  xkb_state_update_mask(keymap.state.get(), 0, bit(keymap, "Control"), bit(keymap, "Lock"), 0, 0, 1);

  // The state has held Shift, latched Control, locked Caps and Num, and locked layout 1 before
  // this call.
  reset_keymap_state(keymap);
  EXPECT_EQ(keymap.modifiers, ModifierState{});
  xkb_state* state = keymap.state.get();
  EXPECT_EQ(xkb_state_serialize_mods(state, XKB_STATE_MODS_EFFECTIVE), 0U);
  EXPECT_EQ(xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE), 0U);
  EXPECT_EQ(xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED), 0);
  // The old held Shift is gone too: pressing it again is a change.
  EXPECT_TRUE(update_key_state(keymap, kLeftShift, true));
}

// keysym_name compiles the given text and names the first keysym at level one. A code that maps to
// no key yields an empty string, not an error.
TEST(KeysymName, FirstSymbolAtLevelOneOrEmpty) {
  const auto us = keymap_text_from_names(default_keymap_names());
  ASSERT_TRUE(us);
  struct Case {
    std::uint32_t evdev;
    const char* name;
  };
  for (const Case c : {Case{kCapsLock, "Caps_Lock"}, Case{kKeyA, "a"}, Case{kLeftShift, "Shift_L"},
                       Case{4294967290U, ""}}) {
    const auto name = keysym_name(*us, c.evdev);
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, c.name) << c.evdev;
  }
  // A key the keymap does not define.
  const auto none = keysym_name(tiny_keymap("Alpha"), kKeyA);
  // Evdev 30 has no key in the tiny keymap, which defines only <LFSH>, so the name is empty.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

// text() prefixes the component name, except for Wayland errors, which stand alone, and
// ThreadGone, which ignores its message.
TEST(InputError, TextsCarryTheirComponent) {
  EXPECT_EQ((Error{ErrorKind::Wayland, "connect to /x: Connection refused"}).text(),
            "connect to /x: Connection refused");
  EXPECT_EQ((Error{ErrorKind::Io, "No such file"}).text(), "io: No such file");
  EXPECT_EQ(Error::xkb("cannot compile keymap text").text(), "xkb: cannot compile keymap text");
  EXPECT_EQ((Error{ErrorKind::Input, "memfd: Too many open files"}).text(),
            "input: memfd: Too many open files");
  // The message is empty here, yet the text is fixed.
  EXPECT_EQ((Error{ErrorKind::ThreadGone, ""}).text(), "input thread is gone");
}

}  // namespace
}  // namespace hypr::input
