#pragma once
// A compositor thread and its owner's end: the command sender and the thread, in one handle.
//
// A thread that talks to a frozen compositor can block in a Wayland call for good, and an
// owner that joins it would hang with it. The thread marks itself finished as its last
// act; stopping sends the thread its farewell commands, then waits for that mark until a
// deadline and otherwise leaves the thread running on its own, after a warning naming it.
// Everything the thread uses is its own (moved into it), so it can outlive its owner until
// the process exits.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "hypr-wl/channel.hpp"

namespace hypr::wl {

using Deadline = std::chrono::steady_clock::time_point;

// How long an owner waits for a compositor thread to end; plenty for a live compositor.
inline constexpr std::chrono::milliseconds kStopLimit{2000};

[[nodiscard]] inline Deadline stop_deadline() { return std::chrono::steady_clock::now() + kStopLimit; }

namespace detail {

// The mark a compositor thread sets as its last act.
class FinishMark {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  [[nodiscard]] bool wait_until(Deadline deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Joins `thread` when `finish` is set by `deadline`; otherwise warns that the thread called
// `name` is left behind and detaches it. True when it was joined (or there was none).
bool join_until(std::jthread& thread, FinishMark& finish, std::string_view name, Deadline deadline) noexcept;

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
        finish_(std::make_shared<detail::FinishMark>()),
        thread_([finish = finish_, body = std::move(body)]() mutable {
          body();
          finish->set();
        }) {}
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
    if (!thread_.joinable()) return true;
    return detail::join_until(thread_, *finish_, name_, deadline);
  }

  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  void take(WorkerHandle& other) noexcept {
    name_ = std::move(other.name_);
    sender_ = std::exchange(other.sender_, std::nullopt);
    farewell_ = std::exchange(other.farewell_, nullptr);
    finish_ = std::move(other.finish_);
    // Not joinable here: stopped before, or never started.
    thread_ = std::move(other.thread_);
  }

  std::string name_;
  std::optional<Sender<Cmd>> sender_;
  Farewell farewell_ = nullptr;
  std::shared_ptr<detail::FinishMark> finish_;
  std::jthread thread_;
};

}  // namespace hypr::wl
