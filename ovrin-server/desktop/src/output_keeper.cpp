/*
 * Keeps a named output powered from its own thread. Each pass lists the monitors and, if that
 * output reports DPMS off, switches it on. Between passes the thread waits on a condition variable
 * for the interval. OutputKeeper's destructor sets the shared stop flag under the mutex, notifies,
 * and joins, so the thread ends at its next check. set_dpms sends the plain dispatch and falls
 * back to the hl.dsp.dpms form.
 */
#include "ovrin-server-desktop/output_keeper.hpp"

#include <pthread.h>

#include <fmt/format.h>
#include <hypr-ipc/monitor_mode.hpp>
#include <hypr-ipc/queries.hpp>

#include "log_targets.hpp"

namespace ovrin::server {
namespace {

void keep_output_awake(const hypr::ipc::HyprInstance& instance, const std::string& name,
                       std::chrono::milliseconds interval, OutputKeeper::Shared& shared) {
  // Linux keeps the first 15 bytes of a thread's name.
  static constexpr std::string_view kThreadName = "ovrin-output-awake";
  // The 15-byte cut gives "ovrin-output-aw".
  pthread_setname_np(pthread_self(), std::string(kThreadName.substr(0, 15)).c_str());
  for (;;) {
    // Stop is checked before each pass, so a request to stop during the wait or during IPC ends
    // the loop here or at the wait.
    if (shared.stop.load()) return;
    auto monitors = hypr::ipc::list_monitors(instance);
    if (!monitors) {
      log_session.debug("cannot read the output's DPMS state",
                        log::kv("error", monitors.error().text()));
    } else {
      for (const auto& m : *monitors) {
        // Only the first monitor that carries the name and has DPMS off is acted on.
        if (m.name != name || m.dpms_status) continue;
        // Passing the stop flag as cancel lets a pending stop skip sending.
        if (auto on = set_dpms(instance, name, true, shared.stop); !on) {
          log_session.warn("could not switch the headless output on",
                           log::kv("error", on.error().text()));
        }
        break;
      }
    }
    std::unique_lock lock(shared.mutex);
    // The predicate returns true once stop is set; a plain timeout returns false and starts the
    // next pass.
    if (shared.wake.wait_for(lock, interval, [&] { return shared.stop.load(); })) return;
  }
}

}  // namespace

hypr::ipc::Result<void> set_dpms(const hypr::ipc::HyprInstance& instance, std::string_view name,
                                 bool on, const std::atomic<bool>& cancel) {
  const std::string_view action = on ? "on" : "off";
  if (cancel.load()) return {};
  auto plain = hypr::ipc::hyprctl_expect_ok(instance, fmt::format("dispatch dpms {} {}", action, name));
  // Any success, or any error other than a Command refusal, is returned as it is.
  if (plain || plain.error().kind != hypr::ipc::ErrorKind::Command) return plain;
  if (plain.error().response.find("lua") == std::string::npos) return plain;
  // Cancel is checked again between the two requests.
  if (cancel.load()) return {};
  return hypr::ipc::hyprctl_expect_ok(
      instance,
      fmt::format("dispatch hl.dsp.dpms({{ action = \"{}\", monitor = \"{}\" }})", action, name));
}

// Storing stop under the mutex means the thread is either before its predicate check or already
// waiting, so notify_all cannot be missed.
OutputKeeper::~OutputKeeper() {
  if (!shared_) return;  // moved from
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop.store(true);
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

tl::expected<OutputKeeper, std::error_code> spawn_output_keeper(hypr::ipc::HyprInstance instance,
                                                                std::string name,
                                                                std::chrono::milliseconds interval) {
  // Shared by the handle and the thread's lambda, so it lives until both are gone.
  auto shared = std::make_shared<OutputKeeper::Shared>();
  try {
    std::thread thread([instance = std::move(instance), name = std::move(name), interval, shared] {
      keep_output_awake(instance, name, interval, *shared);
    });
    return OutputKeeper(std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    return tl::unexpected(e.code());
  }
}

}  // namespace ovrin::server
