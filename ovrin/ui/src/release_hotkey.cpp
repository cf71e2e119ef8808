/*
 * Parses a text setting into a release hotkey (none, a modifier chord, or a double tap of one
 * key), renders it for the capture hint and tests key presses against it. Key names are resolved
 * through GDK's keyval name table, with a few aliases and a retry with a capital first letter, and
 * modifier words map to GDK modifier masks. Matching compares lowered keyvals, with ISO_Left_Tab
 * folded into Tab, against both the raw and the translated keyval of a press. A double tap keeps
 * the time of its last press in a caller-owned TapState, so the caller must pass the same TapState
 * for every press.
 */
#include "ovrin-ui/release_hotkey.hpp"

#include <gdk/gdk.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "ovrin-ui/window.hpp"

namespace ovrin::ui {
namespace {

constexpr std::uint32_t shift_mask = GDK_SHIFT_MASK;
constexpr std::uint32_t control_mask = GDK_CONTROL_MASK;
constexpr std::uint32_t alt_mask = GDK_ALT_MASK;
constexpr std::uint32_t super_mask = GDK_SUPER_MASK;
// Only these four bits take part in chord matching, so lock keys, mouse buttons and other state
// bits never stop a chord from matching.
constexpr std::uint32_t chord_mask = shift_mask | control_mask | alt_mask | super_mask;

// An all-blank or empty input yields an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Only ASCII A–Z are changed, so bytes of multibyte UTF-8 pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

std::uint32_t norm(std::uint32_t keyval) {
  // Lowering makes GDK_KEY_A and GDK_KEY_a the same key. Folding ISO_Left_Tab lets a "tab" hotkey
  // match while Shift turns the key into ISO_Left_Tab.
  return keyval == GDK_KEY_ISO_Left_Tab ? std::uint32_t{GDK_KEY_Tab} : gdk_keyval_to_lower(keyval);
}

std::optional<std::uint32_t> modifier_of(std::string_view part) {
  if (part == "shift") return shift_mask;
  if (part == "ctrl" || part == "control") return control_mask;
  if (part == "alt") return alt_mask;
  if (part == "super" || part == "win" || part == "logo" || part == "meta") return super_mask;
  return std::nullopt;
}

}  // namespace

// Tries candidate names in order (alias, the name as given, then the name with its first ASCII
// letter capitalised) and returns the first one GDK knows. GDK names are case-sensitive, so
// lowercased input such as "f5" can still reach "F5" on the last try.
tl::expected<std::uint32_t, std::string> parse_key_name(std::string_view token) {
  const auto name = trim(token);
  const auto lower = ascii_lower(name);
  std::vector<std::string> candidates;
  if (lower == "esc") candidates.emplace_back("Escape");
  if (lower == "enter" || lower == "return") candidates.emplace_back("Return");
  if (lower == "space") candidates.emplace_back("space");
  candidates.emplace_back(name);
  if (!name.empty()) {
    std::string capital(name);
    if (capital[0] >= 'a' && capital[0] <= 'z') capital[0] = char(capital[0] - 'a' + 'A');
    candidates.push_back(std::move(capital));
  }
  for (const auto& candidate : candidates) {
    const auto keyval = gdk_keyval_from_name(candidate.c_str());
    if (keyval != GDK_KEY_VoidSymbol) return keyval;
  }
  // The error quotes the trimmed name.
  return tl::make_unexpected(fmt::format("unknown key '{}'", name));
}

tl::expected<ReleaseHotkey, std::string> parse_release_hotkey(std::string_view text) {
  const auto trimmed = trim(text);
  const auto lower = ascii_lower(trimmed);
  // An empty setting or "none" gives a hotkey with no key. capture_hint_text returns nullopt for
  // any hotkey that is neither a chord nor a double tap.
  if (lower.empty() || lower == "none") return ReleaseHotkey{};
  // Both prefixes are 7 characters long, so substr(7) leaves just the key name. "double-" alone
  // leaves an empty name, which fails as an unknown key.
  if (lower.size() >= 7 && (lower.starts_with("double-") || lower.starts_with("double:"))) {
    return parse_key_name(std::string_view(lower).substr(7)).map([](std::uint32_t key) {
      return ReleaseHotkey{ReleaseHotkey::DoubleTap{key}};
    });
  }
  ReleaseHotkey::Chord chord;
  bool have_key = false;
  std::string_view rest = lower;
  // Splits on '+' and trims each part. Empty parts, as in "ctrl + + a" or a trailing '+', are
  // skipped. Modifiers may come in any order, and a later key overwrites an earlier one:
  // "a+ctrl+b" gives Ctrl with key b.
  while (true) {
    const auto plus = rest.find('+');
    const auto part = trim(rest.substr(0, plus));
    if (!part.empty()) {
      if (const auto mod = modifier_of(part)) {
        chord.mods |= *mod;
      } else {
        auto key = parse_key_name(part);
        if (!key) return tl::make_unexpected(key.error());
        chord.key = *key;
        have_key = true;
      }
    }
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  // The error quotes the original, untrimmed text.
  if (!have_key) return tl::make_unexpected(fmt::format("no key in release hotkey '{}'", text));
  return ReleaseHotkey{chord};
}

std::optional<std::string> capture_hint_text(const ReleaseHotkey& hotkey) {
  std::string name;
  if (const auto* tap = std::get_if<ReleaseHotkey::DoubleTap>(&hotkey.kind)) {
    name = fmt::format("double-tap {}", key_display_name(tap->key));
  } else if (const auto* chord = std::get_if<ReleaseHotkey::Chord>(&hotkey.kind)) {
    // Labels always come out in the order Ctrl, Alt, Shift, Super, whatever order the setting
    // used: "shift+ctrl+q" shows as "Ctrl+Shift+" followed by the key's display name.
    for (const auto& [mask, label] : {std::pair{control_mask, "Ctrl"}, std::pair{alt_mask, "Alt"},
                                      std::pair{shift_mask, "Shift"}, std::pair{super_mask, "Super"}}) {
      if ((chord->mods & mask) != 0) name += fmt::format("{}+", label);
    }
    name += key_display_name(chord->key);
  } else {
    return std::nullopt;
  }
  return fmt::format("Shortcuts captured — {} to release", name);
}

// A chord needs its exact modifier set among the four masks. For ctrl+alt+q, a press with Ctrl,
// Alt and Shift held does not match. A double tap matches on the second press of its key within
// its window.
bool match_release_hotkey(const ReleaseHotkey& hotkey, std::uint32_t keyval, std::uint32_t state,
                          bool translated_found, std::uint32_t translated_keyval, TapState& tap,
                          std::chrono::steady_clock::time_point now) {
  const auto key_matches = [&](std::uint32_t key) {
    // The translated keyval is only consulted when the caller found one, so either the raw or the
    // translated key can satisfy the hotkey.
    return norm(keyval) == norm(key) || (translated_found && norm(translated_keyval) == norm(key));
  };
  if (const auto* chord = std::get_if<ReleaseHotkey::Chord>(&hotkey.kind)) {
    return key_matches(chord->key) && (state & chord_mask) == chord->mods;
  }
  const auto* double_tap = std::get_if<ReleaseHotkey::DoubleTap>(&hotkey.kind);
  // A different key returns before `tap` is touched, so other keys pressed between the two taps do
  // not break the pair.
  if (double_tap == nullptr || !key_matches(double_tap->key)) return false;
  // std::min keeps the difference at zero if the stored time is later than `now`. Clearing after a
  // match makes a third press start a new pair: with a 400 ms window, presses at 0, 300 and 900 ms
  // store, match, then store again.
  if (tap.last_tap && now - std::min(now, *tap.last_tap) <= double_tap->window) {
    tap.last_tap.reset();
    return true;
  }
  tap.last_tap = now;
  return false;
}

}  // namespace ovrin::ui
