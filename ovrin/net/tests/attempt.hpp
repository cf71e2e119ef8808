#pragma once
// One connection attempt driven the way the window drives it: the three channels, a
// keymap publisher and the cancel handle, with the events collected as they arrive.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <ovrin-net/network_thread.hpp>

namespace ovrin::net::testing {

using namespace std::chrono_literals;

class Attempt {
 public:
  // Publishes `keymap` (when given) before the thread starts.
  explicit Attempt(ConnectTarget target, std::optional<std::string> keymap = "xkb_keymap { test };",
                   proto::VideoTier video = proto::VideoTier::Cpu);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // The next event, waiting up to `timeout`.
  [[nodiscard]] std::optional<UiEvent> next_event(std::chrono::milliseconds timeout = 10s);
  // Events up to and including the attempt's last one (nothing on time-out).
  [[nodiscard]] std::optional<UiEvent> until_terminal(std::chrono::milliseconds timeout = 10s);
  // The first Connected, skipping nothing else (fails on any other event).
  [[nodiscard]] bool connected(std::chrono::milliseconds timeout = 10s);
  // True when no further event arrives and the channel is closed within `timeout`.
  [[nodiscard]] bool events_closed(std::chrono::milliseconds timeout = 5s);

  void send(UiCommand command) { (void)commands_->send(std::move(command)); }
  // Drops the tab's command sender, as closing the tab does.
  void drop_commands() { commands_.reset(); }
  [[nodiscard]] CommandSender command_clone() const { return *commands_; }
  [[nodiscard]] KeymapPublisher& keymap() { return keymap_; }
  [[nodiscard]] AttemptCancel& cancel() { return cancel_; }
  [[nodiscard]] FrameReceiver& frames() { return frames_; }
  // Every event seen so far, in order.
  [[nodiscard]] const std::vector<UiEvent>& seen() const { return seen_; }

 private:
  KeymapPublisher keymap_;
  AttemptCancel cancel_;
  FrameReceiver frames_;
  EventReceiver events_;
  std::optional<CommandSender> commands_;
  std::vector<UiEvent> seen_;
};

// The text of a terminal event ("ConnectionFailed: ..."), for readable expectations.
[[nodiscard]] std::string describe(const UiEvent& event);

// The path of the scripted server program and of the directory holding the fake ssh.
[[nodiscard]] std::string fake_server_path();
[[nodiscard]] std::string fake_ssh_dir();

// True when this process has no child process left (all reaped).
[[nodiscard]] bool no_child_left();

}  // namespace ovrin::net::testing
