#pragma once
// A gate a test holds an encoder thread at: the encoder passes it at the start of each
// encode and waits there while it is closed, so the test acts while a frame is in flight.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ovrin::server::testing {

class EncodeGate {
 public:
  // On the encoder's thread.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Whether an encoder waits at the gate, looking until a limit far past any encode.
  [[nodiscard]] bool encoder_waits(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

}  // namespace ovrin::server::testing
