#pragma once
// Which DRM render node the GPU work runs on: the one the compositor renders with, so that
// dmabufs pass between the compositor, VA-API and Vulkan without copies.

#include <filesystem>
#include <optional>

#include "hypr-wl/target.hpp"

namespace hypr::capture {

inline constexpr const char* kDefaultRenderNode = "/dev/dri/renderD128";

// First match wins: `explicit_path`; OVRIN_RENDER_NODE; the node behind the compositor's
// dmabuf main device; /dev/dri/renderD128. Never fails and never checks that the path
// exists. With an explicit path or the variable set, no compositor is contacted.
[[nodiscard]] std::filesystem::path choose_render_node(const std::optional<std::filesystem::path>& explicit_path,
                                                       const hypr::wl::WlTarget& target);

// Asks the compositor for its dmabuf main device (a short-lived connection of its own) and
// looks up that device's render node in sysfs. Every failure is silent and gives nothing.
[[nodiscard]] std::optional<std::filesystem::path> discover_render_node(const hypr::wl::WlTarget& target);

}  // namespace hypr::capture
