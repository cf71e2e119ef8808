/*
 * Queries a Hyprland instance over its IPC: find the targeted instance, then list its monitors and
 * pick one to mirror. Its size is turned into the served output's even, rotation-adjusted
 * dimensions. Query errors come back as a Failure with context added.
 */
#include "session/setup.hpp"

#include <hypr-ipc/queries.hpp>

namespace ovrin::server {

tl::expected<hypr::ipc::HyprInstance, Failure> find_hyprland_instance(const SessionOptions& options) {
  auto instance = hypr::ipc::find_instance(options.target.instance);
  if (!instance) return tl::unexpected(Failure::caused_by(instance.error()).context("find Hyprland instance"));
  return *instance;
}

tl::expected<ServedOutput, Failure> open_session_output(const hypr::ipc::HyprInstance& instance,
                                                        const std::string& choice) {
  auto monitors = hypr::ipc::list_monitors(instance);
  if (!monitors) return tl::unexpected(Failure::caused_by(monitors.error()).context("list monitors"));

  const hypr::ipc::Monitor* chosen = nullptr;
  if (choice == "auto") {
    for (const auto& m : *monitors) {
      if (m.focused && !m.disabled) {
        chosen = &m;
        break;
      }
    }
    // When none is focused, take the enabled monitor with the smallest x, then the smallest y. For
    // example, monitors at (1920,0) and (0,0) yield the one at (0,0).
    if (!chosen) {
      for (const auto& m : *monitors) {
        if (m.disabled) continue;
        if (!chosen || m.x < chosen->x || (m.x == chosen->x && m.y < chosen->y)) chosen = &m;
      }
    }
  } else {
    // A named choice matches exactly, whether or not that monitor is disabled.
    for (const auto& m : *monitors) {
      if (m.name == choice) {
        chosen = &m;
        break;
      }
    }
  }
  if (!chosen) return tl::unexpected(Failure("no output " + choice));

  ServedOutput output;
  output.name = chosen->name;
  std::uint32_t w = chosen->width;
  std::uint32_t h = chosen->height;
  // An odd Wayland transform is a quarter turn, so width and height trade places.
  if ((chosen->transform & 1) != 0) std::swap(w, h);
  // Clearing the low bit rounds down to even: 1081 becomes 1080.
  output.width = w & ~1u;
  output.height = h & ~1u;
  output.scale = chosen->scale;
  output.headless = false;
  return output;
}

}  // namespace ovrin::server
