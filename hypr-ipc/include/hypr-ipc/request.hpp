#pragma once
// The compositor's command socket: one connection per request.

#include <chrono>
#include <string>
#include <string_view>

#include "hypr-ipc/error.hpp"
#include "hypr-ipc/instance.hpp"

namespace hypr::ipc {

// How long a request may go without progress in either direction before it fails with Io.
inline constexpr std::chrono::seconds kRequestTimeout{5};

// Sends `command` to the instance's `.socket.sock` and returns the whole reply, untrimmed.
// The command goes out as-is: no terminator, no length prefix, write side left open; the
// reply is everything read until the compositor closes the connection. Socket failures,
// time-outs (5 s) and a reply that is not UTF-8 are Io.
[[nodiscard]] Result<std::string> hyprctl_request(const HyprInstance& instance,
                                                  std::string_view command);

namespace detail {
// hyprctl_request with another time-out, so tests can provoke one quickly.
[[nodiscard]] Result<std::string> hyprctl_request_with_timeout(const HyprInstance& instance,
                                                               std::string_view command,
                                                               std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace hypr::ipc
