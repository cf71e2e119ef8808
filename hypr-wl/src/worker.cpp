#include "hypr-wl/worker.hpp"

#include "log_targets.hpp"

namespace hypr::wl::detail {

bool join_until(std::jthread& thread, FinishMark& finish, std::string_view name, Deadline deadline) noexcept {
  if (!thread.joinable()) return true;
  if (finish.wait_until(deadline)) {
    // Past its body the thread only releases what it owned: no compositor call is left.
    thread.join();
    return true;
  }
  log_wl.warn("compositor thread did not stop in time; no longer waiting for it", ovrin::log::kv("thread", name));
  thread.detach();
  return false;
}

}  // namespace hypr::wl::detail
