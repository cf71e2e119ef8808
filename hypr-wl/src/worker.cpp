#include "hypr-wl/worker.hpp"

#include "log_targets.hpp"

namespace hypr::wl {

bool Worker::join_until(Deadline deadline) noexcept {
  if (!thread_.joinable()) return true;
  bool finished;
  {
    std::unique_lock lock(finish_->mutex);
    finished = finish_->cv.wait_until(lock, deadline, [&] { return finish_->done; });
  }
  if (finished) {
    // Past its body the thread only releases what it owned: no compositor call is left.
    thread_.join();
    return true;
  }
  log_wl.warn("compositor thread did not stop in time; no longer waiting for it", ovrin::log::kv("thread", name_));
  thread_.detach();
  return false;
}

}  // namespace hypr::wl
