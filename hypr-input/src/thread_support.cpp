/*
 * Implements the bounded flush and sync-wait used by the compositor threads; each computes one
 * steady_clock deadline up front, so every retry shares the single timeout_ms budget.
 */
#include "thread_support.hpp"

#include <poll.h>
#include <wayland-client-protocol.h>

#include <cerrno>
#include <chrono>

namespace hypr::input::detail {

bool flush_fully(wl_display* display, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (wl_display_flush(display) < 0) {
    // EAGAIN means the socket is full for now; any other error ends the attempt.
    if (errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{wl_display_get_fd(display), POLLOUT, 0};
    // The poll result is not checked; the next flush attempt decides.
    poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return true;
}

void settle(wl_display* display, int timeout_ms) {
  bool done = false;
  static constexpr wl_callback_listener kListener{
      .done = [](void* data, wl_callback*, std::uint32_t) noexcept { *static_cast<bool*>(data) = true; }};
  wl_callback* callback = wl_display_sync(display);
  if (callback == nullptr) return;
  wl_callback_add_listener(callback, &kListener, &done);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done) {
    if (wl_display_dispatch_pending(display) < 0) break;
    if (done) break;
    // Non-zero means events are already queued; the loop dispatches them first.
    if (wl_display_prepare_read(display) != 0) continue;
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      break;
    }
    pollfd pfd{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) > 0) {
      if (wl_display_read_events(display) < 0) break;
    } else {
      wl_display_cancel_read(display);
    }
  }
  // Destroyed even on timeout, so a late reply cannot write to the stack variable `done`.
  wl_callback_destroy(callback);
}

}  // namespace hypr::input::detail
