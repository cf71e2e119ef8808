#pragma once
// The release hotkey that hands the keyboard back to the local desktop: a chord (a key
// with exactly these modifiers) or a double tap of one key.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

namespace ovrin::ui {

struct ReleaseHotkey {
  struct None {};
  struct DoubleTap {
    std::uint32_t key = 0;  // GDK keyval
    std::chrono::milliseconds window{400};
  };
  struct Chord {
    std::uint32_t mods = 0;  // Shift 0x1, Control 0x4, Alt 0x8, Super 0x4000000
    std::uint32_t key = 0;
  };
  std::variant<None, DoubleTap, Chord> kind;
};

// The first press of a double tap, shared by the key handler of one window.
struct TapState {
  std::optional<std::chrono::steady_clock::time_point> last_tap;
};

[[nodiscard]] tl::expected<std::uint32_t, std::string> parse_key_name(std::string_view token);
[[nodiscard]] tl::expected<ReleaseHotkey, std::string> parse_release_hotkey(std::string_view text);

// "Shortcuts captured — {} to release", or none without a hotkey.
[[nodiscard]] std::optional<std::string> capture_hint_text(const ReleaseHotkey& hotkey);

// Whether a key press fires the hotkey; `state` is the event's modifier state.
[[nodiscard]] bool match_release_hotkey(const ReleaseHotkey& hotkey, std::uint32_t keyval, std::uint32_t state,
                                        bool translated_found, std::uint32_t translated_keyval, TapState& tap,
                                        std::chrono::steady_clock::time_point now);

}  // namespace ovrin::ui
