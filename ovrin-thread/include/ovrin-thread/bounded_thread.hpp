#pragma once
// A thread whose owner waits for it only until a deadline.
//
// A thread that can block for good (in a call to a frozen compositor, in an encoder that
// never returns) must not hang the owner that stops it. The thread marks itself finished as
// its last act, after its body and everything the body held are gone; the owner joins it
// when the mark comes by the deadline and otherwise leaves it to end with the process.
// Everything the body uses must therefore be its own (moved into it), so it can outlive
// its owner.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace ovrin::thread {

using Deadline = std::chrono::steady_clock::time_point;

class BoundedThread {
 public:
  BoundedThread() = default;
  // Runs `body` on a new thread (one that cannot be started throws std::system_error).
  template <class Body>
  explicit BoundedThread(Body body)
      : finish_(std::make_shared<FinishMark>()),
        thread_([finish = finish_, body = std::move(body)]() mutable {
          {
            auto run = std::move(body);
            run();
          }
          finish->set();
        }) {}
  // Taking another thread is for an empty handle or one whose thread has been ended with
  // join_until.
  BoundedThread(BoundedThread&&) noexcept = default;
  BoundedThread& operator=(BoundedThread&&) noexcept = default;

  // Joins the thread once it has finished, if that is by `deadline`; otherwise lets it go
  // on alone. True when it was joined (or there was none); the handle is empty after.
  [[nodiscard]] bool join_until(Deadline deadline) noexcept {
    if (!thread_.joinable()) return true;
    const bool finished = finish_->wait_until(deadline);
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
    finish_.reset();
    return finished;
  }

  [[nodiscard]] bool joinable() const { return thread_.joinable(); }

 private:
  class FinishMark {
   public:
    void set() {
      const std::lock_guard lock(mutex_);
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

  std::shared_ptr<FinishMark> finish_;
  std::jthread thread_;
};

}  // namespace ovrin::thread
