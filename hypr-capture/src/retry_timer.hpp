#pragma once
// Wakes the capture thread at a deadline by sending it a command that only makes it look
// at its work again. Waiting retries are rare (failed frames), so one sleeper thread
// serves them all.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "hypr-capture/command.hpp"
#include "ring_book.hpp"

namespace hypr::capture {

class RetryTimer {
 public:
  RetryTimer() = default;
  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;
  ~RetryTimer() { stop(); }

  // `poke` is sent at each deadline; set once before the first arm().
  void set_poke(CommandSender sender, thread::Cmd cmd);
  // Sends the poke at `deadline` (an earlier pending deadline is kept).
  void arm(Clock::time_point deadline);
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool stopping_ = false;
  CommandSender sender_;
  std::optional<thread::Cmd> poke_;
  std::thread thread_;
};

}  // namespace hypr::capture
