/*
 * One thread, started on the first arm, sleeps until the earliest armed deadline. It then sends
 * the stored poke command outside the lock, and stop ends and joins it.
 */
#include "retry_timer.hpp"

namespace hypr::capture {

void RetryTimer::set_poke(CommandSender sender, thread::Cmd cmd) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
  poke_ = cmd;
}

void RetryTimer::arm(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !sender_) return;
    // A deadline later than the pending one is ignored, so arm only ever moves the wake-up
    // earlier.
    if (deadline_ && *deadline_ <= deadline) return;
    deadline_ = deadline;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_one();
}

void RetryTimer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void RetryTimer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    const auto due = *deadline_;
    // A notify from arm or stop also ends the wait. The deadline is therefore checked again, and
    // the poke is sent only if it is still set and has passed.
    if (cv_.wait_until(lock, due) == std::cv_status::timeout || Clock::now() >= due) {
      if (deadline_ && *deadline_ <= Clock::now()) {
        deadline_.reset();
        auto sender = sender_;
        auto poke = *poke_;
        // Unlocked while sending, so a slow send does not block arm or stop.
        lock.unlock();
        (void)sender(poke);
        lock.lock();
      }
    }
  }
}

}  // namespace hypr::capture
