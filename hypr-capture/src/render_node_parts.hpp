#pragma once
// The steps of the render-node discovery, separately testable; sysfs is a parameter so
// tests can lay out a tree of their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "hypr-wl/target.hpp"

namespace hypr::capture {

struct DeviceNumber {
  std::uint32_t major;
  std::uint32_t minor;
  friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

// As the C library's major() and minor() split a Linux dev_t.
[[nodiscard]] DeviceNumber split_device_number(std::uint64_t dev);

// The dev_t of a main_device event: exactly 8 bytes, native byte order.
[[nodiscard]] std::optional<std::uint64_t> device_from_main_device(std::span<const std::uint8_t> bytes);

// "renderD" followed by a decimal number that fits 32 bits (one leading '+' allowed).
[[nodiscard]] bool is_render_node_name(std::string_view name);

// The first render node listed in <sysfs_root>/dev/char/<major>:<minor>/device/drm, as
// /dev/dri/<name>.
[[nodiscard]] std::optional<std::filesystem::path> render_node_for_device(std::uint64_t dev,
                                                                          const std::filesystem::path& sysfs_root);

// The compositor's dmabuf main device, if it announces one.
[[nodiscard]] std::optional<std::uint64_t> query_main_device(const hypr::wl::WlTarget& target);

[[nodiscard]] std::optional<std::filesystem::path> discover_render_node(const hypr::wl::WlTarget& target,
                                                                        const std::filesystem::path& sysfs_root);
[[nodiscard]] std::filesystem::path choose_render_node(const std::optional<std::filesystem::path>& explicit_path,
                                                       const hypr::wl::WlTarget& target,
                                                       const std::filesystem::path& sysfs_root);

}  // namespace hypr::capture
