#pragma once
// Where to connect, and which socket that means.

#include <optional>
#include <string>

#include "hypr-wl/error.hpp"

namespace hypr::wl {

struct WlTarget {
  std::optional<std::string> display;   // a socket name, or an absolute socket path
  std::optional<std::string> instance;  // a Hyprland instance signature
};

// The display to use: the target's display; else WAYLAND_DISPLAY (non-empty, and only when
// no instance is named); else the Wayland socket that the Hyprland instance publishes.
[[nodiscard]] Result<std::string> resolve_display(const WlTarget& target);

}  // namespace hypr::wl
