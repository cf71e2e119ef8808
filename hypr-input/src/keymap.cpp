/*
 * Turns XKB rule names into keymap text, compiles that text into a CompiledKeymap, and keeps its
 * state in step with key presses, lock changes and keymap swaps using libxkbcommon. A
 * CompiledKeymap carries the source text, the keymap, its xkb_state, the last serialized
 * ModifierState and the set of converted keycodes held down. Each function that changes the state
 * serializes it afterwards and caches the result in `modifiers`. update_key_state reports only
 * differences from that cache, so the other mutators must keep it current.
 */
#include "hypr-input/keymap.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

namespace hypr::input {
namespace {

struct ContextUnref {
  void operator()(xkb_context* context) const noexcept { xkb_context_unref(context); }
};
using ContextPtr = std::unique_ptr<xkb_context, ContextUnref>;
using KeymapPtr = std::unique_ptr<xkb_keymap, XkbKeymapUnref>;
using StatePtr = std::unique_ptr<xkb_state, XkbStateUnref>;

// xkb_keymap_get_as_string hands back malloc'd memory, so the holder releases it with free rather
// than delete.
struct FreeString {
  void operator()(char* text) const noexcept { std::free(text); }
};

// Writes a value the way the names' text form quotes it: double quotes, backslash escapes.
void append_quoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (const char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// The length is passed explicitly, so the view need not be NUL-terminated; a null KeymapPtr means
// the text did not compile.
KeymapPtr compile_buffer(xkb_context* context, std::string_view text) {
  return KeymapPtr(xkb_keymap_new_from_buffer(context, text.data(), text.size(),
                                              XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// Snapshot compared against `modifiers` to detect changes; the group is the effective layout,
// which combines the depressed, latched and locked layouts.
ModifierState serialize(xkb_state* state) {
  return ModifierState{
      .depressed = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
      .latched = xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
      .locked = xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
      .group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE),
  };
}

// The bit of modifier index `index` in a 32-bit mask, or 0 when the index cannot fit.
std::uint32_t mod_bit(xkb_mod_index_t index) {
  // Shifting a 32-bit value by 32 or more is undefined, so such indices contribute no bit: index 3
  // gives 0x8, index 40 gives 0.
  return index < 32 ? (std::uint32_t{1} << index) : 0;
}

}  // namespace

void XkbKeymapUnref::operator()(xkb_keymap* keymap) const noexcept { xkb_keymap_unref(keymap); }
void XkbStateUnref::operator()(xkb_state* state) const noexcept { xkb_state_unref(state); }

// Debug form used in error messages, e.g. the default names give KeymapNames { rules: "", model:
// "", layout: "us", variant: "", options: None }.
std::string KeymapNames::text() const {
  std::string out = "KeymapNames { rules: ";
  append_quoted(out, rules);
  out += ", model: ";
  append_quoted(out, model);
  out += ", layout: ";
  append_quoted(out, layout);
  out += ", variant: ";
  append_quoted(out, variant);
  out += ", options: ";
  if (options) {
    out += "Some(";
    append_quoted(out, *options);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

// Only the layout gets a value; the options are absent rather than empty, which
// keymap_text_from_names passes on as a null pointer.
KeymapNames default_keymap_names() {
  return KeymapNames{.rules = "", .model = "", .layout = "us", .variant = "", .options = std::nullopt};
}

// Compiles the names in a fresh context and serializes the result back to text format v1, the form
// compile_keymap_text accepts; a failed context, compile or serialization all report the same
// message built from names.text().
Result<std::string> keymap_text_from_names(const KeymapNames& names) {
  // No flags: libxkbcommon's own environment variables may still pick the defaults.
  const ContextPtr context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  const xkb_rule_names rule_names{
      .rules = names.rules.c_str(),
      .model = names.model.c_str(),
      .layout = names.layout.c_str(),
      .variant = names.variant.c_str(),
      .options = names.options ? names.options->c_str() : nullptr,
  };
  const KeymapPtr keymap(context ? xkb_keymap_new_from_names(context.get(), &rule_names,
                                                             XKB_KEYMAP_COMPILE_NO_FLAGS)
                                 : nullptr);
  if (!keymap) return tl::unexpected(Error::xkb(fmt::format("cannot compile keymap {}", names.text())));
  const std::unique_ptr<char, FreeString> text(
      xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
  if (!text) return tl::unexpected(Error::xkb(fmt::format("cannot compile keymap {}", names.text())));
  return std::string(text.get());
}

// Each call makes its own context; the keymap keeps its own reference to it, so dropping
// ContextPtr on return leaves the keymap usable.
Result<CompiledKeymap> compile_keymap_text(std::string_view text) {
  const ContextPtr context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  KeymapPtr keymap = context ? compile_buffer(context.get(), text) : nullptr;
  if (!keymap) return tl::unexpected(Error::xkb("cannot compile keymap text"));
  StatePtr state(xkb_state_new(keymap.get()));
  if (!state) return tl::unexpected(Error::xkb("cannot compile keymap text"));
  return CompiledKeymap{std::string(text), std::move(keymap), std::move(state), ModifierState{}, {}};
}

Result<CompiledKeymap> default_keymap() {
  return keymap_text_from_names(default_keymap_names()).and_then([](const std::string& text) {
    return compile_keymap_text(text);
  });
}

// A repeated press of a held key, or a release of a key not held, leaves xkb_state alone, so its
// press counts stay balanced. The new snapshot is returned only when it differs from the cached
// one: pressing Shift returns it, pressing a plain letter normally gives nothing.
std::optional<ModifierState> update_key_state(CompiledKeymap& keymap, std::uint32_t evdev,
                                              bool pressed) {
  const std::uint32_t code = xkb_keycode_from_evdev(evdev);
  const bool was_down = keymap.keys_down.contains(code);
  if (pressed && !was_down) {
    keymap.keys_down.insert(code);
    xkb_state_update_key(keymap.state.get(), code, XKB_KEY_DOWN);
  } else if (!pressed && was_down) {
    keymap.keys_down.erase(code);
    xkb_state_update_key(keymap.state.get(), code, XKB_KEY_UP);
  }
  const ModifierState now = serialize(keymap.state.get());
  if (now == keymap.modifiers) return std::nullopt;
  keymap.modifiers = now;
  return now;
}

// Sets or clears the locked bits of the modifiers named Lock and Mod2, skipping any the keymap
// lacks, e.g. with nothing locked and Lock at index 1, caps_lock true gives locked 0x2. Always
// caches and returns the result.
ModifierState apply_lock_state(CompiledKeymap& keymap, bool caps_lock, bool num_lock) {
  xkb_state* state = keymap.state.get();
  xkb_mod_mask_t locked = xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED);
  for (const auto& [name, on] : {std::pair{"Lock", caps_lock}, std::pair{"Mod2", num_lock}}) {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap.keymap.get(), name);
    if (index == XKB_MOD_INVALID) continue;
    locked = on ? (locked | mod_bit(index)) : (locked & ~mod_bit(index));
  }
  // xkb_state_update_mask overwrites every component, so each one except the locked mask is read
  // back and passed through unchanged.
  xkb_state_update_mask(state, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                        xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED), locked,
                        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_DEPRESSED),
                        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LATCHED),
                        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LOCKED));
  keymap.modifiers = serialize(state);
  return keymap.modifiers;
}

// Carries into `next` what should survive a keymap swap: the locked layout, the held keys and the
// locked modifiers. The mask is cleared first, then held keys are replayed as presses so depressed
// modifiers come from next's own key actions, then locked modifiers are rebuilt by name and set
// while keeping what the replay produced.
ModifierState carry_keymap_state(CompiledKeymap& next, const CompiledKeymap& old,
                                 const std::set<std::uint32_t>& held_keys) {
  xkb_state* state = next.state.get();

  xkb_layout_index_t locked_layout =
      xkb_state_serialize_layout(old.state.get(), XKB_STATE_LAYOUT_LOCKED);
  // A layout the new keymap lacks falls back to the first: locked layout 2 with two layouts in
  // `next` becomes 0.
  if (locked_layout >= xkb_keymap_num_layouts(next.keymap.get())) locked_layout = 0;
  // Wipes whatever modifiers `next` had, so only the carried state remains.
  xkb_state_update_mask(state, 0, 0, 0, 0, 0, locked_layout);

  next.keys_down.clear();
  for (const std::uint32_t key : held_keys) {
    const std::uint32_t code = xkb_keycode_from_evdev(key);
    // insert().second skips evdev codes whose keycode is already pressed, keeping one press per
    // key.
    if (next.keys_down.insert(code).second) xkb_state_update_key(state, code, XKB_KEY_DOWN);
  }

  // Modifier indices differ between keymaps; carry the locked ones over by name.
  const xkb_mod_mask_t old_locked = xkb_state_serialize_mods(old.state.get(), XKB_STATE_MODS_LOCKED);
  xkb_mod_mask_t locked = 0;
  const xkb_mod_index_t old_mods = xkb_keymap_num_mods(old.keymap.get());
  for (xkb_mod_index_t i = 0; i < old_mods && i < 32; ++i) {
    if ((old_locked & mod_bit(i)) == 0) continue;
    const char* name = xkb_keymap_mod_get_name(old.keymap.get(), i);
    if (name == nullptr) continue;
    const xkb_mod_index_t there = xkb_keymap_mod_get_index(next.keymap.get(), name);
    if (there != XKB_MOD_INVALID) locked |= mod_bit(there);
  }

  // The locked layout is passed again because this call replaces all components.
  xkb_state_update_mask(state, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                        xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED), locked,
                        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_DEPRESSED),
                        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LATCHED), locked_layout);
  next.modifiers = serialize(state);
  return next.modifiers;
}

void reset_keymap_state(CompiledKeymap& keymap) {
  // Only out of memory keeps the old state; a null state would break every later call.
  if (xkb_state* fresh = xkb_state_new(keymap.keymap.get())) keymap.state.reset(fresh);
  keymap.modifiers = ModifierState{};
  keymap.keys_down.clear();
}

// Compiles the text on every call and names the first keysym of the key at layout 0, level 0; a
// key with no symbols there gives an empty string, bad text the compile error.
Result<std::string> keysym_name(std::string_view text, std::uint32_t evdev) {
  const auto compiled = compile_keymap_text(text);
  if (!compiled) return tl::unexpected(compiled.error());
  const xkb_keysym_t* syms = nullptr;
  const int count = xkb_keymap_key_get_syms_by_level(compiled->keymap.get(),
                                                     xkb_keycode_from_evdev(evdev), 0, 0, &syms);
  if (count <= 0 || syms == nullptr) return std::string();
  std::array<char, 64> buffer{};
  (void)xkb_keysym_get_name(syms[0], buffer.data(), buffer.size());
  // The zero-filled buffer and strnlen cap the name at 64 bytes even without a terminator.
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

}  // namespace hypr::input
