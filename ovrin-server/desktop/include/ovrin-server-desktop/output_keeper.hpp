#pragma once
// Keeps a created output powered: the desktop's idle handling may switch it off while a
// client watches it, so a small thread switches it back on whenever the compositor
// reports it off.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <hypr-ipc/error.hpp>
#include <hypr-ipc/instance.hpp>
#include <tl/expected.hpp>

namespace ovrin::server {

inline constexpr std::chrono::seconds kKeepAwakeInterval{2};

// One DPMS switch. Sends nothing once `cancel` is set; a compositor that takes dispatchers
// only in its newer configuration language (a refusal mentioning "lua") gets the
// "hl.dsp.dpms" form.
[[nodiscard]] hypr::ipc::Result<void> set_dpms(const hypr::ipc::HyprInstance& instance,
                                               std::string_view name, bool on,
                                               const std::atomic<bool>& cancel);

// The handle of the thread "ovrin-output-awake". Dropping it stops the thread at once when
// it waits, or after the IPC request it is inside, and joins it.
class OutputKeeper {
 public:
  OutputKeeper(OutputKeeper&&) noexcept = default;
  OutputKeeper& operator=(OutputKeeper&&) = delete;
  OutputKeeper(const OutputKeeper&) = delete;
  ~OutputKeeper();

  struct Shared {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
  };

 private:
  friend tl::expected<OutputKeeper, std::error_code> spawn_output_keeper(
      hypr::ipc::HyprInstance, std::string, std::chrono::milliseconds);
  OutputKeeper(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Starts the thread; it checks at once, then once per interval.
[[nodiscard]] tl::expected<OutputKeeper, std::error_code> spawn_output_keeper(
    hypr::ipc::HyprInstance instance, std::string name,
    std::chrono::milliseconds interval = kKeepAwakeInterval);

}  // namespace ovrin::server
