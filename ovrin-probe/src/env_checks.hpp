#pragma once
// The read-only checks of the machine: the compositor's globals, its outputs (through
// Wayland and through Hyprland's command socket) and the GPU tier.

#include <filesystem>

#include <hypr-wl/target.hpp>

#include "error.hpp"

namespace ovrin::probe {

// Lists every global and checks the ones the server needs; "required protocols missing"
// when a capture or input global, or every capture buffer kind, is absent.
[[nodiscard]] ProbeResult<void> check_protocols(const hypr::wl::WlTarget& target);

// Lists the outputs as Wayland and as hyprctl show them; without a Hyprland instance the
// hyprctl part is one "unavailable" line and the check still succeeds.
[[nodiscard]] ProbeResult<void> check_outputs(const hypr::wl::WlTarget& target);

// Opens the GPU context and reports its codecs; only the open can fail the check.
[[nodiscard]] ProbeResult<void> check_gpu(const std::filesystem::path& render_node);

}  // namespace ovrin::probe
