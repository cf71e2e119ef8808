#pragma once
// A compositor thread whose owner can stop waiting for it.
//
// A thread that talks to a frozen compositor can block in a Wayland call for good, and an
// owner that joins it would hang with it. The thread marks itself finished as its last
// act; the owner waits for that mark until a deadline and otherwise leaves the thread
// running on its own, after a warning naming it. Everything the thread uses is its own
// (moved into it), so it can outlive its owner until the process exits.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace hypr::wl {

using Deadline = std::chrono::steady_clock::time_point;

// How long an owner waits for a compositor thread to end; plenty for a live compositor.
inline constexpr std::chrono::milliseconds kStopLimit{2000};

[[nodiscard]] inline Deadline stop_deadline() { return std::chrono::steady_clock::now() + kStopLimit; }

class Worker {
 public:
  Worker() = default;
  // Runs `body` on a new thread called `name` (a thread that cannot be started throws
  // std::system_error, as std::thread does).
  template <class Body>
  Worker(std::string name, Body body) : name_(std::move(name)), finish_(std::make_shared<Finish>()) {
    thread_ = std::thread([finish = finish_, body = std::move(body)]() mutable {
      body();
      finish->mark();
    });
  }
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept {
    if (this != &other) {
      join_until(stop_deadline());
      name_ = std::move(other.name_);
      finish_ = std::move(other.finish_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { join_until(stop_deadline()); }

  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Joins the thread when it finishes by `deadline`; otherwise warns that it is left
  // behind and lets it run detached. True when it was joined (or there was none).
  bool join_until(Deadline deadline) noexcept;

 private:
  struct Finish {
    void mark() {
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };

  std::string name_;
  std::shared_ptr<Finish> finish_;
  std::thread thread_;
};

}  // namespace hypr::wl
