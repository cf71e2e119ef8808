#pragma once
// Test and benchmark helpers for capturing from hypr-sim: an event queue fed by the
// capture callback, and a client for the stand-in's capture control socket.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hypr-capture/event.hpp"

namespace hypr::capture::testing {

// Collects the capture thread's events; the queue must outlive the capture handle.
class EventQueue {
 public:
  CaptureCallback callback() {
    return [this](CaptureEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      cv_.notify_all();
    };
  }

  // The next event of kind T; events of other kinds before it are dropped. The default
  // limit is only a safety net: under the sanitizers on two busy cores a capture's first
  // events can take seconds.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (!events_.empty()) {
        CaptureEvent event = std::move(events_.front());
        events_.pop_front();
        if (auto* hit = std::get_if<T>(&event.value)) return std::move(*hit);
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty()) return std::nullopt;
    }
  }

  // Every event up to and including the next one of kind T, in order; empty when none
  // comes within the limit.
  template <class T>
  std::vector<CaptureEvent> through(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<CaptureEvent> taken;
    while (true) {
      while (!events_.empty()) {
        taken.push_back(std::move(events_.front()));
        events_.pop_front();
        if (std::holds_alternative<T>(taken.back().value)) return taken;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty()) return {};
    }
  }

  // Whether an event of kind T arrives within `wait`, without dropping other kinds.
  template <class T>
  int count(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e.value) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<CaptureEvent> events_;
};

// One connection to hypr-sim's capture control socket; each command waits for its reply.
class SimControl {
 public:
  explicit SimControl(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;
  ~SimControl() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool connected() const { return fd_ >= 0; }

  // The reply line without its newline.
  std::string send(const std::string& command) {
    const std::string line = command + "\n";
    if (fd_ < 0 || ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "error: send";
    std::string reply;
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }

 private:
  int fd_ = -1;
};

}  // namespace hypr::capture::testing
