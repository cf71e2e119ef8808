#pragma once
// A compositor thread and its owner's end: the command sender and the thread, in one handle.
//
// A thread that talks to a frozen compositor can block in a Wayland call for good, and an
// owner that joins it would hang with it. Stopping sends the thread its farewell commands,
// then waits for it until a deadline and otherwise leaves it running on its own, after a
// warning naming it (an ovrin::thread::BoundedThread, whose body owns everything it uses).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <ovrin-thread/bounded_thread.hpp>

#include "hypr-wl/channel.hpp"

namespace hypr::wl {

using Deadline = ovrin::thread::Deadline;

// How long an owner waits for a compositor thread to end; plenty for a live compositor.
inline constexpr std::chrono::milliseconds kStopLimit{2000};

[[nodiscard]] inline Deadline stop_deadline() { return std::chrono::steady_clock::now() + kStopLimit; }

namespace detail {

// The warning that the compositor thread called `name` is left behind.
void warn_left_behind(std::string_view name) noexcept;

}  // namespace detail

template <class Cmd>
class WorkerHandle {
 public:
  // Queues the commands that make the thread end.
  using Farewell = void (*)(const Sender<Cmd>&);

  WorkerHandle() = default;
  // Runs `body` on a new thread called `name`, which takes its commands from the receiving
  // end of `sender`'s channel (a thread that cannot be started throws std::system_error).
  template <class Body>
  WorkerHandle(std::string name, Sender<Cmd> sender, Farewell farewell, Body body)
      : name_(std::move(name)),
        sender_(std::move(sender)),
        farewell_(farewell),
        thread_(std::move(body)) {}
  // A handle with no thread: its commands wait in `sender`'s channel for whoever holds the
  // receiving end (a test standing in for the thread).
  explicit WorkerHandle(Sender<Cmd> sender) : sender_(std::move(sender)) {}
  WorkerHandle(WorkerHandle&& other) noexcept { take(other); }
  // Stops the thread this handle had (waiting at most kStopLimit) before taking `other`'s.
  WorkerHandle& operator=(WorkerHandle&& other) noexcept {
    if (this != &other) {
      stop_by(stop_deadline());
      take(other);
    }
    return *this;
  }
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  ~WorkerHandle() { stop_by(stop_deadline()); }

  // Queues `command` for the thread. False (the command dropped) once the thread has ended
  // or this handle has stopped it.
  bool send(Cmd command) const { return sender_ && sender_->send(std::move(command)); }

  // Sends the farewell, gives up the sender and waits for the thread until `deadline`; after
  // that it is left to end with the process (a warning names it). True when it was joined
  // (or there was no thread).
  bool stop_by(Deadline deadline) noexcept {
    if (sender_) {
      if (farewell_ != nullptr) farewell_(*sender_);
      sender_.reset();
    }
    if (thread_.join_until(deadline)) return true;
    detail::warn_left_behind(name_);
    return false;
  }

  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  void take(WorkerHandle& other) noexcept {
    name_ = std::move(other.name_);
    sender_ = std::exchange(other.sender_, std::nullopt);
    farewell_ = std::exchange(other.farewell_, nullptr);
    // Not joinable here: stopped before, or never started.
    thread_ = std::move(other.thread_);
  }

  std::string name_;
  std::optional<Sender<Cmd>> sender_;
  Farewell farewell_ = nullptr;
  ovrin::thread::BoundedThread thread_;
};

}  // namespace hypr::wl
