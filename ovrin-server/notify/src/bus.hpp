#pragma once
// The notifier's private connection to the session bus: the `Notify` and
// `GetCapabilities` calls of the notification service and its two signals. Owned and
// used by one thread; the signal handlers run only inside `process`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "notification.hpp"

namespace ovrin::server::notify {

// A failure of the bus or of a call: libdbus's error name and message.
struct BusError {
  std::string name;
  std::string message;
  // "d-bus: {message} ({name})"
  [[nodiscard]] std::string text() const;
};

class Bus {
 public:
  using ActionHandler = std::function<void(std::uint32_t notification, std::string_view action)>;
  using ClosedHandler = std::function<void(std::uint32_t notification, std::uint32_t reason)>;

  // A private connection to the session bus that does not end the process when the bus
  // goes away. DBUS_SESSION_BUS_ADDRESS is read at every connect; without it libdbus
  // looks the bus up its own way.
  [[nodiscard]] static tl::expected<Bus, BusError> connect_session();

  Bus(Bus&&) noexcept;
  Bus& operator=(Bus&&) noexcept;
  ~Bus();

  // Asks the bus for the service's `ActionInvoked` / `NotificationClosed` signals (from
  // any sender and path) and hands those with well-typed arguments to `handler`.
  [[nodiscard]] tl::expected<void, BusError> subscribe_action_invoked(ActionHandler handler);
  [[nodiscard]] tl::expected<void, BusError> subscribe_notification_closed(ClosedHandler handler);

  // The service's capabilities (`GetCapabilities`).
  [[nodiscard]] tl::expected<std::vector<std::string>, BusError> capabilities();

  // Calls `Notify` and waits at most 2 s for the notification id it answers.
  [[nodiscard]] tl::expected<std::uint32_t, BusError> notify(const Notification& notification,
                                                             std::uint32_t replaces_id);

  // Reads and writes for at most `wait`, or until `wake_fd` is readable, then runs the
  // handlers of every signal received. An error once the connection is lost.
  [[nodiscard]] tl::expected<void, BusError> process(std::chrono::milliseconds wait, int wake_fd);

 private:
  struct Impl;
  explicit Bus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::server::notify
