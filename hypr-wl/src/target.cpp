/*
 * Decides which Wayland socket a target means. An explicit display comes first, then
 * WAYLAND_DISPLAY unless an instance is named, then the socket name in the lock file of the
 * instance that discovery finds. Discovery failures become no-display errors that carry their
 * text.
 */
#include "hypr-wl/target.hpp"

#include <cstdlib>

#include <ovrin-utf8/utf8.hpp>

#include "hypr-ipc/instance.hpp"

namespace hypr::wl {

Result<std::string> resolve_display(const WlTarget& target) {
  if (target.display) return *target.display;
  if (!target.instance) {
    // A value that is not UTF-8 counts as unset.
    if (const char* env = std::getenv("WAYLAND_DISPLAY");
        env != nullptr && *env != '\0' && ovrin::utf8::is_valid(env)) {
      return std::string(env);
    }
  }
  auto instance = hypr::ipc::find_instance(target.instance);
  if (!instance) return tl::unexpected(Error::no_display(instance.error().text()));
  auto name = hypr::ipc::read_lock_socket_name(*instance);
  if (!name) return tl::unexpected(Error::no_display(name.error().text()));
  return *name;
}

// Ignores target.display and WAYLAND_DISPLAY; only instance discovery decides the result.
Result<hypr::ipc::HyprInstance> resolve_instance(const WlTarget& target) {
  auto instance = hypr::ipc::find_instance(target.instance);
  if (!instance) return tl::unexpected(Error::no_display(instance.error().text()));
  return *instance;
}

}  // namespace hypr::wl
