/*
 * Logs a warning, tagged with the thread's name, when a compositor thread is given up on after
 * failing to stop.
 */
#include "hypr-wl/worker.hpp"

#include "log_targets.hpp"

namespace hypr::wl::detail {

void warn_left_behind(std::string_view name) noexcept {
  log_wl.warn("compositor thread did not stop in time; no longer waiting for it", ovrin::log::kv("thread", name));
}

}  // namespace hypr::wl::detail
