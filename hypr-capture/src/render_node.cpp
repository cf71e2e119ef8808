/*
 * Finds the render node to open for GPU buffers. An explicit path wins, then OVRIN_RENDER_NODE,
 * then discovery. Discovery makes a short Wayland connection to ask the compositor for its dmabuf
 * main device, splits that device number into major and minor, and searches sysfs under
 * dev/char/major:minor/device/drm for a renderD entry. If all of that fails, the default node is
 * used.
 */
#include "hypr-capture/render_node.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <linux-dmabuf-unstable-v1-client-protocol.h>

#include "hypr-wl/connection.hpp"
#include "render_node_parts.hpp"

namespace hypr::capture {

DeviceNumber split_device_number(std::uint64_t dev) {
  // Major is built from bits 8-19 and bits 44 upward, minor from bits 0-7 and bits 20 upward. E.g.
  // 0xe280 gives major 226, minor 128.
  const auto major = static_cast<std::uint32_t>(((dev >> 8) & 0xfffU) | ((dev >> 32) & ~std::uint64_t{0xfff}));
  const auto minor = static_cast<std::uint32_t>((dev & 0xffU) | ((dev >> 12) & ~std::uint64_t{0xff}));
  return {major, minor};
}

std::optional<std::uint64_t> device_from_main_device(std::span<const std::uint8_t> bytes) {
  std::uint64_t dev = 0;
  // Anything other than exactly eight bytes is rejected rather than padded or truncated; the bytes
  // are read in host order.
  if (bytes.size() != sizeof dev) return std::nullopt;
  std::memcpy(&dev, bytes.data(), sizeof dev);
  return dev;
}

bool is_render_node_name(std::string_view name) {
  constexpr std::string_view kPrefix = "renderD";
  if (!name.starts_with(kPrefix)) return false;
  auto digits = name.substr(kPrefix.size());
  // from_chars accepts no sign, so a single '+' is stripped by hand; "renderD" on its own fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Requiring the parse to reach the end rejects names like renderD128x; values wider than 32 bits
  // fail as out of range.
  return ec == std::errc{} && end == digits.data() + digits.size();
}

std::optional<std::filesystem::path> render_node_for_device(std::uint64_t dev,
                                                            const std::filesystem::path& sysfs_root) {
  const auto [major, minor] = split_device_number(dev);
  const auto dir = sysfs_root / "dev" / "char" / fmt::format("{}:{}", major, minor) / "device" / "drm";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  // Incrementing with an error code, instead of ++, keeps a failing directory read from throwing;
  // the loop stops at the first error.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    // Directory order decides which node is taken when several are listed; the path is rebuilt
    // under /dev/dri from the name alone.
    if (is_render_node_name(name)) return std::filesystem::path("/dev/dri") / name;
  }
  return std::nullopt;
}

namespace {

struct Discovery {
  std::optional<std::uint64_t> main_device;
};

void on_main_device(void* data, zwp_linux_dmabuf_feedback_v1* /*feedback*/, wl_array* device) noexcept {
  // A later announcement replaces an earlier one; one of the wrong size clears it.
  static_cast<Discovery*>(data)->main_device =
      device_from_main_device({static_cast<const std::uint8_t*>(device->data), device->size});
}

// Only main_device matters. The format table's descriptor is closed at once because the handler
// receives ownership of it, and all other events are ignored.
constexpr zwp_linux_dmabuf_feedback_v1_listener kFeedbackListener{
    .done = [](void*, zwp_linux_dmabuf_feedback_v1*) noexcept {},
    .format_table = [](void*, zwp_linux_dmabuf_feedback_v1*, std::int32_t fd, std::uint32_t) noexcept { close(fd); },
    .main_device = &on_main_device,
    .tranche_done = [](void*, zwp_linux_dmabuf_feedback_v1*) noexcept {},
    .tranche_target_device = [](void*, zwp_linux_dmabuf_feedback_v1*, wl_array*) noexcept {},
    .tranche_formats = [](void*, zwp_linux_dmabuf_feedback_v1*, wl_array*) noexcept {},
    .tranche_flags = [](void*, zwp_linux_dmabuf_feedback_v1*, std::uint32_t) noexcept {},
};

}  // namespace

std::optional<std::uint64_t> query_main_device(const hypr::wl::WlTarget& target) {
  auto connection = hypr::wl::connect_with_globals(target);
  if (!connection) return std::nullopt;
  // Binds version 4 or 5 of the dmabuf global, since get_default_feedback exists from version 4
  // onward.
  auto bound = connection->bind(&zwp_linux_dmabuf_v1_interface, 4, 5);
  if (!bound) return std::nullopt;
  auto* dmabuf = static_cast<zwp_linux_dmabuf_v1*>(*bound);
  Discovery discovery;
  auto* feedback = zwp_linux_dmabuf_v1_get_default_feedback(dmabuf);
  zwp_linux_dmabuf_feedback_v1_add_listener(feedback, &kFeedbackListener, &discovery);
  // The roundtrip returns after the compositor has answered the feedback request, so the events
  // sent in reply have reached discovery. If the roundtrip fails, whatever arrived is discarded.
  const bool ok = wl_display_roundtrip(connection->display()) >= 0;
  zwp_linux_dmabuf_feedback_v1_destroy(feedback);
  zwp_linux_dmabuf_v1_destroy(dmabuf);
  if (!ok) return std::nullopt;
  return discovery.main_device;
}

std::optional<std::filesystem::path> discover_render_node(const hypr::wl::WlTarget& target,
                                                          const std::filesystem::path& sysfs_root) {
  const auto device = query_main_device(target);
  if (!device) return std::nullopt;
  return render_node_for_device(*device, sysfs_root);
}

std::filesystem::path choose_render_node(const std::optional<std::filesystem::path>& explicit_path,
                                         const hypr::wl::WlTarget& target, const std::filesystem::path& sysfs_root) {
  if (explicit_path) return *explicit_path;
  // The environment value is used as a path as it is, without checking that it exists.
  if (const char* env = std::getenv("OVRIN_RENDER_NODE"); env != nullptr) return env;
  if (auto found = discover_render_node(target, sysfs_root)) return *found;
  return kDefaultRenderNode;
}

std::optional<std::filesystem::path> discover_render_node(const hypr::wl::WlTarget& target) {
  // Uses the live sysfs tree at /sys.
  return discover_render_node(target, "/sys");
}

std::filesystem::path choose_render_node(const std::optional<std::filesystem::path>& explicit_path,
                                         const hypr::wl::WlTarget& target) {
  return choose_render_node(explicit_path, target, "/sys");
}

}  // namespace hypr::capture
