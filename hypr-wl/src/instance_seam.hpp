#pragma once
// What the Wayland layer needs of Hyprland discovery, behind two small functions so the
// discovery library can take their place without touching the callers. Errors come back
// as their text, which is all the callers keep.

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace hypr::wl::detail {

// XDG_RUNTIME_DIR, else /run/user/<uid> when it is a directory; nothing otherwise.
[[nodiscard]] std::optional<std::filesystem::path> runtime_dir();

// The Wayland socket name published by the instance `signature` (else the one named by
// HYPRLAND_INSTANCE_SIGNATURE, else the newest live one), or the discovery error's text.
[[nodiscard]] tl::expected<std::string, std::string> instance_socket_name(const std::optional<std::string>& signature);

}  // namespace hypr::wl::detail
