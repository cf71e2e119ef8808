#pragma once
// A private output created for one session: a name no other server on the same Hyprland
// instance can take at the same moment, the first mode from the client's picture size,
// and the keep-awake thread. Dropping it removes the output, then releases the name.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <hypr-ipc/instance.hpp>
#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "ovrin-server-desktop/output_keeper.hpp"

namespace ovrin::server {

inline constexpr int kHeadlessCandidates = 256;
inline constexpr std::uint32_t kHeadlessRefresh = 60;

// The deadlines of the wait for a created output to be listed.
struct HeadlessSetupTimes {
  std::chrono::milliseconds after_ok{1000};
  std::chrono::milliseconds after_timeout{10000};
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds confirm_poll{50};
  int confirm_polls = 10;
};

class HeadlessOutput {
 public:
  HeadlessOutput(std::string name, std::optional<hypr::ipc::HyprInstance> instance,
                 fd::UniqueFd lock)
      : lock_(std::move(lock)), name_(std::move(name)), instance_(std::move(instance)) {}
  HeadlessOutput(HeadlessOutput&& other) noexcept;
  HeadlessOutput& operator=(HeadlessOutput&&) = delete;
  HeadlessOutput(const HeadlessOutput&) = delete;
  // Stops the keeper, removes a created output (a failure is ignored), then releases the
  // name: the output is gone before another server can claim its name.
  ~HeadlessOutput();

  [[nodiscard]] const std::string& name() const { return name_; }
  // Present only for a created output.
  [[nodiscard]] const std::optional<hypr::ipc::HyprInstance>& instance() const {
    return instance_;
  }
  [[nodiscard]] bool created() const { return instance_.has_value(); }

  std::uint32_t width = 0;  // even
  std::uint32_t height = 0;  // even
  float scale = 1.0F;

 private:
  friend tl::expected<HeadlessOutput, Failure> create_headless_output(
      const hypr::ipc::HyprInstance&, const proto::ClientCaps&, const HeadlessSetupTimes&);

  // Declared first so it is destroyed last, after the removal the destructor sends.
  fd::UniqueFd lock_;
  std::optional<OutputKeeper> keeper_;
  std::string name_;
  std::optional<hypr::ipc::HyprInstance> instance_;
};

// The first mode of a created output: the client's maxima clamped to 320..1920 x
// 240..1080, sides rounded down to even.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> initial_headless_mode(
    const proto::ClientCaps& caps) noexcept;

// Creates a headless output named "ovrin-N" (the first N in 1..256 whose name lock is free
// and that no listed monitor already carries), waits until the compositor lists it, sets
// its first mode at scale 1 and starts its keep-awake thread. Blocks the caller for the
// IPC round trips and the waits.
[[nodiscard]] tl::expected<HeadlessOutput, Failure> create_headless_output(
    const hypr::ipc::HyprInstance& instance, const proto::ClientCaps& caps,
    const HeadlessSetupTimes& times = {});

}  // namespace ovrin::server
