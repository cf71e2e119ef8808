#pragma once
// The event loop every compositor thread runs: Wayland events and the thread's commands.

#include <poll.h>
#include <wayland-client-core.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "hypr-wl/channel.hpp"
#include "hypr-wl/connection.hpp"
#include "hypr-wl/error.hpp"

namespace hypr::wl {

// How long the loop waits when nothing happens, so it turns at least this often.
inline constexpr int kEventLoopTurnMs = 500;

// Runs until the state's `exit` flag is set after a turn: by a command handler, or because
// every sender of `commands` has gone. Each command is passed, in the order sent, to
// `handle(state, command)`. Pending requests are flushed before each wait. A broken
// connection ends the loop with `Wayland`.
template <class State, class Command, class Handler>
[[nodiscard]] Result<void> run_event_loop(wl_display* display, Receiver<Command>& commands, State& state,
                                          Handler&& handle) {
  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {commands.fd(), POLLIN, 0}};
  while (true) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return tl::unexpected(convert_wayland_error(display));
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return tl::unexpected(convert_wayland_error(display));
    }
    const int ready = poll(fds, 2, kEventLoopTurnMs);
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      wl_display_cancel_read(display);
      return tl::unexpected(Error::wayland(std::strerror(err)));
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      if (wl_display_read_events(display) < 0) return tl::unexpected(convert_wayland_error(display));
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return tl::unexpected(convert_wayland_error(display));
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      for (auto& command : commands.drain()) handle(state, std::move(command));
      if (commands.senders_gone()) state.exit = true;
    }
    if (state.exit) return {};
  }
}

}  // namespace hypr::wl
