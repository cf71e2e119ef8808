#pragma once
// Test fixture: a private session bus and the stand-in notification service on it.
//
//   auto bus = ovrin::testing::PrivateBus::start();            // dbus-daemon --session
//   auto service = ovrin::testing::NotificationService::start(*bus);
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
//   ... make notifications ...
//   auto call = service->next_call();   // {"method":"Notify","summary":...,"id":1,...}
//   service->action_invoked(1, "cancel");
//
// Both are child processes killed and reaped by process id when their owner is
// destroyed. Calls are read from the service's standard output as they happen, so
// waiting for one needs no sleeps.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-transport/child.hpp>
#include <tl/expected.hpp>

namespace ovrin::testing {

// A child process with a pipe to its standard input and one from its standard output.
class ChildWithPipes {
 public:
  // argv[0] is looked up through PATH.
  [[nodiscard]] static tl::expected<ChildWithPipes, std::string> spawn(const std::vector<std::string>& argv);

  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  // The next line of the child's output (without its newline), or nothing when the
  // output ended or `timeout` passed first.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Writes `line` and a newline to the child's input.
  [[nodiscard]] bool write_line(std::string_view line);

 private:
  ChildWithPipes() = default;
  // Declared first so the pipes close before the child is killed and reaped.
  transport::ChildProcess process_;
  fd::UniqueFd stdin_;
  fd::UniqueFd stdout_;
  std::string buffered_;
};

// dbus-daemon --session on a fresh address.
class PrivateBus {
 public:
  [[nodiscard]] static tl::expected<PrivateBus, std::string> start();
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  PrivateBus(ChildWithPipes daemon, std::string address)
      : daemon_(std::move(daemon)), address_(std::move(address)) {}
  ChildWithPipes daemon_;
  std::string address_;
};

struct ServiceOptions {
  bool body_markup = true;  // whether GetCapabilities lists "body-markup"
};

class NotificationService {
 public:
  [[nodiscard]] static tl::expected<NotificationService, std::string> start(const PrivateBus& bus,
                                                                            ServiceOptions options = {});

  // The next call the service answered (GetCapabilities and Notify, in order), or
  // nothing when none came within `timeout`.
  [[nodiscard]] std::optional<nlohmann::json> next_call(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // The next Notify call, skipping others.
  [[nodiscard]] std::optional<nlohmann::json> next_notify(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // Emit the signals; each returns once the service has sent its signal.
  [[nodiscard]] tl::expected<void, std::string> action_invoked(std::uint32_t id, std::string_view key);
  [[nodiscard]] tl::expected<void, std::string> notification_closed(std::uint32_t id, std::uint32_t reason);
  // The next Notify call is answered with an error (and recorded with "refused": true).
  [[nodiscard]] tl::expected<void, std::string> refuse_next_notify();
  // A signal named `member` whose one argument is a string.
  [[nodiscard]] tl::expected<void, std::string> bad_signal(std::string_view member);

 private:
  explicit NotificationService(ChildWithPipes process) : process_(std::move(process)) {}
  tl::expected<void, std::string> command(const std::string& line);
  // The next line of the service's output, parsed.
  std::optional<nlohmann::json> read_line(std::chrono::steady_clock::time_point deadline);
  // The next line that is not a call; calls read meanwhile are kept for next_call.
  std::optional<nlohmann::json> next_event(std::chrono::milliseconds timeout);

  ChildWithPipes process_;
  std::deque<nlohmann::json> calls_;
};

}  // namespace ovrin::testing
