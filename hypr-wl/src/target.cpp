#include "hypr-wl/target.hpp"

#include <cstdlib>

#include "instance_seam.hpp"

namespace hypr::wl {

Result<std::string> resolve_display(const WlTarget& target) {
  if (target.display) return *target.display;
  if (!target.instance) {
    if (const char* env = std::getenv("WAYLAND_DISPLAY"); env != nullptr && *env != '\0') return std::string(env);
  }
  auto name = detail::instance_socket_name(target.instance);
  if (!name) return tl::unexpected(Error::no_display(name.error()));
  return *name;
}

}  // namespace hypr::wl
