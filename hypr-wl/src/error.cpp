/*
 * Builds the user-facing message for each error kind, folding in the detail string and, for
 * connection failures, the OS error's message. NoRuntimeDir has a fixed text and ignores detail.
 */
#include "hypr-wl/error.hpp"

#include <fmt/format.h>

namespace hypr::wl {

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::NoRuntimeDir:
      return "XDG_RUNTIME_DIR is not set and /run/user/<uid> does not exist";
    case ErrorKind::NoDisplay:
      return fmt::format("no Wayland display: set WAYLAND_DISPLAY or run inside Hyprland ({})", detail);
    case ErrorKind::Connect:
      return fmt::format("connect to {}: {}", detail, os_error.message());
    case ErrorKind::Wayland:
      return fmt::format("wayland: {}", detail);
    case ErrorKind::MissingGlobal:
      return fmt::format("compositor does not offer {}", detail);
    case ErrorKind::NoOutput:
      return fmt::format("no output named {}", detail);
  }
  // Reached only when kind holds a value outside the listed enumerators, which yields an empty
  // message.
  return {};
}

}  // namespace hypr::wl
