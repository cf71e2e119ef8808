/*
 * Gives Error its human-readable text and tells socket time-outs apart from other I/O failures.
 */
#include "hypr-ipc/error.hpp"

#include <fmt/format.h>

namespace hypr::ipc {

// Compares through error-category equivalence, so a socket receive time-out reported as EAGAIN or
// EWOULDBLOCK counts, as well as ETIMEDOUT.
bool Error::is_timeout() const {
  return kind == ErrorKind::Io && (io == std::errc::resource_unavailable_try_again ||
                                   io == std::errc::operation_would_block ||
                                   io == std::errc::timed_out);
}

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::NoRuntimeDir:
      return "XDG_RUNTIME_DIR is not set and /run/user/<uid> does not exist";
    case ErrorKind::NoInstance:
      return fmt::format("no Hyprland instance found under {}", detail);
    case ErrorKind::UnknownInstance:
      return fmt::format("Hyprland instance {} does not exist", detail);
    case ErrorKind::BadLockFile:
      return fmt::format("lock file {} has no Wayland socket name", detail);
    case ErrorKind::Io:
      // A non-empty detail replaces the OS message, as for invalid UTF-8.
      return fmt::format("io: {}", detail.empty() ? io.message() : detail);
    case ErrorKind::Json:
      return fmt::format("json: {}", detail);
    case ErrorKind::Command:
      return fmt::format("hyprctl `{}` failed: {}", detail, response);
  }
  // Reached only for a kind outside the enumerators listed.
  return {};
}

}  // namespace hypr::ipc
