#pragma once
// XKB keymaps for the virtual keyboard.
//
// The compositor reads keys through the keymap we upload but takes the modifier state from
// what we send, so the virtual keyboard keeps its own xkb_state mirroring every key it sent
// and derives the four modifier values from it. Nothing here touches Wayland. A
// CompiledKeymap belongs to one thread; the functions on it never fail.
//
// Key codes are evdev codes; XKB codes are evdev + 8 (see xkb_keycode_from_evdev).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "hypr-input/error.hpp"

struct xkb_keymap;
struct xkb_state;

namespace hypr::input {

// XKB rule names. Empty texts and absent options select libxkbcommon's defaults.
struct KeymapNames {
  std::string rules;
  std::string model;
  std::string layout;
  std::string variant;
  std::optional<std::string> options;

  // `KeymapNames { rules: "", model: "", layout: "us", variant: "", options: None }`, the
  // form error messages show.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const KeymapNames&, const KeymapNames&) = default;
};

// Layout "us", everything else default: the keymap when the client sent none.
[[nodiscard]] KeymapNames default_keymap_names();

// The values of the virtual keyboard's `modifiers` request, in its order.
struct ModifierState {
  std::uint32_t depressed = 0;
  std::uint32_t latched = 0;
  std::uint32_t locked = 0;
  std::uint32_t group = 0;  // effective layout index

  friend bool operator==(const ModifierState&, const ModifierState&) = default;
};

struct XkbKeymapUnref {
  void operator()(xkb_keymap* keymap) const noexcept;
};
struct XkbStateUnref {
  void operator()(xkb_state* state) const noexcept;
};

struct CompiledKeymap {
  // The keymap text exactly as received (for the default keymap, libxkbcommon's text for
  // the default names): what is uploaded, and what a new text is compared with.
  std::string text;
  std::unique_ptr<xkb_keymap, XkbKeymapUnref> keymap;
  std::unique_ptr<xkb_state, XkbStateUnref> state;
  // The values last sent for this keyboard.
  ModifierState modifiers;
  // XKB codes pressed into `state` and not yet released. libxkbcommon counts presses, so a
  // repeated press fed to it would need two releases and leave its modifier stuck.
  std::set<std::uint32_t> keys_down;
};

// evdev + 8, saturating at 4294967295 instead of wrapping onto a real key.
[[nodiscard]] constexpr std::uint32_t xkb_keycode_from_evdev(std::uint32_t evdev) {
  return evdev > UINT32_MAX - 8 ? UINT32_MAX : evdev + 8;
}

// The keymap compiled from rule names, as XKB text (format v1).
// Fails with Xkb "cannot compile keymap <names.text()>".
[[nodiscard]] Result<std::string> keymap_text_from_names(const KeymapNames& names);

// Compiles XKB text (no terminating NUL needed) with a fresh state and zero modifiers.
// Fails with Xkb "cannot compile keymap text".
[[nodiscard]] Result<CompiledKeymap> compile_keymap_text(std::string_view text);

// compile_keymap_text of keymap_text_from_names(default_keymap_names()).
[[nodiscard]] Result<CompiledKeymap> default_keymap();

// Follows one key press or release; returns the new modifier values only when they changed
// (and remembers them as sent). A press of a key already down and a release of a key that is
// not down leave the state alone.
[[nodiscard]] std::optional<ModifierState> update_key_state(CompiledKeymap& keymap,
                                                            std::uint32_t evdev, bool pressed);

// Sets Caps Lock ("Lock") and Num Lock ("Mod2") as locked or not, keeping every other
// modifier and the layouts; returns the values whether or not they changed.
[[nodiscard]] ModifierState apply_lock_state(CompiledKeymap& keymap, bool caps_lock,
                                             bool num_lock);

// Prepares `next` to replace `old` while `held_keys` (evdev codes) are down: the locked
// layout carries over when `next` has it (else layout 0), the held keys are pressed again,
// and locked modifiers carry over by name. Latched modifiers do not survive.
[[nodiscard]] ModifierState carry_keymap_state(CompiledKeymap& next, const CompiledKeymap& old,
                                               const std::set<std::uint32_t>& held_keys);

// A fresh state: nothing pressed, latched or locked, modifiers zero.
void reset_keymap_state(CompiledKeymap& keymap);

// The name of the first keysym of a key at layout 0, level 0 of the keymap text, or empty
// text when the key has none.
[[nodiscard]] Result<std::string> keysym_name(std::string_view text, std::uint32_t evdev);

}  // namespace hypr::input
