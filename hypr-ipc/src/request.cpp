/*
 * Sends one command to an instance's command socket and returns the reply only when it is valid
 * UTF-8, logging each exchange at trace level.
 */
#include "hypr-ipc/request.hpp"

#include <system_error>

#include <ovrin-utf8/utf8.hpp>

#include "log_targets.hpp"
#include "unix_socket.hpp"

namespace hypr::ipc {

Result<std::string> hyprctl_request(const HyprInstance& instance, std::string_view command) {
  return detail::hyprctl_request_with_timeout(instance, command, kRequestTimeout);
}

namespace detail {

Result<std::string> hyprctl_request_with_timeout(const HyprInstance& instance,
                                                 std::string_view command,
                                                 std::chrono::milliseconds timeout) {
  // The socket file lives in the instance directory, and each call opens a new connection.
  auto reply = exchange(instance.dir / ".socket.sock", command, timeout);
  if (!reply) return reply;
  // Invalid bytes become an Io error with illegal_byte_sequence rather than being returned as
  // text.
  if (!ovrin::utf8::is_valid(*reply)) {
    return tl::unexpected(Error::from_io(std::make_error_code(std::errc::illegal_byte_sequence),
                                         "stream did not contain valid UTF-8"));
  }
  log_ipc.trace("hyprctl", ovrin::log::kv("command", command),
                ovrin::log::kv("response", ovrin::utf8::trim_white_space(*reply)));
  return reply;
}

}  // namespace detail
}  // namespace hypr::ipc
