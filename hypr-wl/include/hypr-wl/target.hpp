#pragma once
// Where to connect, and which socket that means.

#include <optional>
#include <string>

#include "hypr-ipc/instance.hpp"
#include "hypr-wl/error.hpp"

namespace hypr::wl {

struct WlTarget {
  std::optional<std::string> display;   // a socket name, or an absolute socket path
  std::optional<std::string> instance;  // a Hyprland instance signature
};

// The display to use: the target's display; else WAYLAND_DISPLAY (non-empty, and only when
// no instance is named); else the Wayland socket that the Hyprland instance publishes.
[[nodiscard]] Result<std::string> resolve_display(const WlTarget& target);

// The Hyprland instance the target names (or HYPRLAND_INSTANCE_SIGNATURE names, or the
// newest live one); a failure is NoDisplay with the discovery error's text.
[[nodiscard]] Result<hypr::ipc::HyprInstance> resolve_instance(const WlTarget& target);

}  // namespace hypr::wl
