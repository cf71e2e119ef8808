/*
 * Starts a real network thread for one connection attempt and lets a test read its events by
 * polling every millisecond until a deadline. Every event read is appended to seen_, and
 * until_terminal consults that record so that a terminal event already read is returned again
 * rather than waited for. The destructor relies on until_terminal to wait out the thread after
 * cancelling it.
 */
#include "attempt.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace ovrin::net::testing {

Attempt::Attempt(ConnectTarget target, std::optional<std::string> keymap, proto::VideoTier video)
    : frames_(nullptr), events_(nullptr) {
  ignore_sigpipe();
  // Published before subscribe() is called below, so this text is already current when the
  // thread's receiver is made.
  if (keymap) keymap_.publish(*keymap);
  auto channels = make_tab_channels();
  // Only the window-side ends stay in the object; the frame and event senders and the command
  // receiver move into the thread's arguments.
  frames_ = std::move(channels.frames.receiver);
  events_ = std::move(channels.events.receiver);
  commands_ = std::move(channels.commands.sender);
  start_network_thread(NetworkThreadArgs{std::move(channels.frames.sender), std::move(channels.events.sender),
                                         std::move(target), std::move(channels.commands.receiver),
                                         keymap_.subscribe(), video, cancel_, std::nullopt});
}

Attempt::~Attempt() {
  // Whatever the test left running ends here, and its thread is gone before the next test.
  cancel_.fire();
  (void)until_terminal(10s);
}

std::optional<UiEvent> Attempt::next_event(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto event = events_.try_recv()) {
      seen_.push_back(*event);
      return event;
    }
    // Once the thread has dropped its event sender and nothing is queued, nothing more can arrive,
    // so the wait ends early.
    if (events_.senders_gone() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

std::optional<UiEvent> Attempt::until_terminal(std::chrono::milliseconds timeout) {
  if (!seen_.empty() && seen_.back().is_terminal()) return seen_.back();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The remaining time shrinks each round; past the deadline it turns negative, and next_event
  // then makes one try and returns nothing.
  while (auto event = next_event(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    if (event->is_terminal()) return event;
  }
  return std::nullopt;
}

bool Attempt::connected(std::chrono::milliseconds timeout) {
  auto event = next_event(timeout);
  return event && std::holds_alternative<UiEvent::Connected>(*event);
}

bool Attempt::events_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Unlike connected, any event arriving here is a failure, though it is still recorded in seen_.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto event = events_.try_recv()) {
      seen_.push_back(*event);
      return false;
    }
    if (events_.senders_gone()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::string describe(const UiEvent& event) {
  if (const auto* e = std::get_if<UiEvent::ConnectionFailed>(&event)) return "ConnectionFailed: " + e->text;
  if (const auto* e = std::get_if<UiEvent::Incompatible>(&event)) return "Incompatible: " + e->reason;
  if (const auto* e = std::get_if<UiEvent::EndedByHost>(&event)) return "EndedByHost: " + e->text;
  if (std::holds_alternative<UiEvent::Disconnected>(event)) return "Disconnected";
  if (const auto* e = std::get_if<UiEvent::Connected>(&event)) return "Connected: " + e->label;
  return fmt::format("event {}", event.index());
}

std::string fake_server_path() { return FAKE_SERVER_PATH; }
std::string fake_ssh_dir() { return FAKE_SSH_DIR; }

bool no_child_left() {
  int status = 0;
  // waitpid with -1 and WNOHANG fails with ECHILD only when the process has no child at all. A
  // running child makes it return 0, and an exited child is reaped by this call and returns its
  // pid; both give false.
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace ovrin::net::testing
