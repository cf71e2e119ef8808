#pragma once
// The virtual-input thread "hypr-input": keyboard, pointer and scroll input injected into
// the compositor through a virtual keyboard and a virtual pointer bound to one output.
//
// The thread owns its Wayland connection, the virtual devices, the XKB state that mirrors
// every key it sent and the sets of held keys and buttons. Its owner talks to it only by
// queueing `InputCmd` values through an `InputHandle`; every command is carried out and
// flushed before the next, so the compositor sees each event with its own timestamp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "hypr-input/error.hpp"
#include "hypr-wl/channel.hpp"
#include "hypr-wl/target.hpp"
#include "hypr-wl/worker.hpp"

namespace hypr::input {

namespace cmd {
struct Key {
  std::uint32_t keycode = 0;  // evdev code
  bool pressed = false;
};
// Absolute position in extent coordinates; clamped into the extent.
struct Motion {
  double x = 0;
  double y = 0;
};
struct Button {
  std::uint32_t button = 0;  // evdev button code, 272 is the left button
  bool pressed = false;
};
struct Axis {
  std::uint8_t axis = 0;  // 0 vertical, 1 horizontal
  double value = 0;
  std::optional<std::int32_t> discrete;  // wheel steps; absent for finger scrolling
  bool stop = false;
};
// Switch to this XKB keymap text; held keys and locks carry over.
struct Keymap {
  std::string text;
};
struct Locks {
  bool caps = false;
  bool num = false;
};
// The pointer extent; a side of 0 counts as 1.
struct Extent {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct ReleaseAll {};
struct Shutdown {};
}  // namespace cmd

using InputCmd = std::variant<cmd::Key, cmd::Motion, cmd::Button, cmd::Axis, cmd::Keymap, cmd::Locks, cmd::Extent,
                              cmd::ReleaseAll, cmd::Shutdown>;

struct InputOptions {
  std::string output;                // the output the virtual pointer is bound to, by exact name
  hypr::wl::WlTarget target;         // which compositor
  std::optional<std::string> keymap; // XKB text; absent: the default keymap
};

// Called on the input thread: once with nothing when the thread is ready, then with the
// error's text for each failure after set-up.
using InputStatus = std::function<void(std::optional<std::string>)>;

// Owns the thread: destroying it releases everything held, stops the thread and joins it,
// waiting at most hypr::wl::kStopLimit.
class InputHandle {
 public:
  InputHandle(InputHandle&& other) noexcept = default;
  InputHandle& operator=(InputHandle&& other) noexcept = default;
  InputHandle(const InputHandle&) = delete;
  InputHandle& operator=(const InputHandle&) = delete;
  ~InputHandle() = default;

  // Each fails with ThreadGone (the command discarded) once the thread has ended.
  [[nodiscard]] Result<void> send_input(InputCmd command) const;
  [[nodiscard]] Result<void> send_key(std::uint32_t keycode, bool pressed) const;
  [[nodiscard]] Result<void> send_motion(double x, double y) const;
  [[nodiscard]] Result<void> send_button(std::uint32_t button, bool pressed) const;
  [[nodiscard]] Result<void> release_all_input() const;

  // Releases everything held, stops the thread and waits for it until `deadline`; after
  // that it is left to end with the process (a warning names it). True when it was joined.
  bool stop_by(hypr::wl::Deadline deadline) noexcept;

 private:
  friend Result<InputHandle> spawn_input(InputOptions options, InputStatus status);
  explicit InputHandle(hypr::wl::WorkerHandle<InputCmd> worker) : worker_(std::move(worker)) {}

  hypr::wl::WorkerHandle<InputCmd> worker_;
};

// Starts "hypr-input" and returns once it is ready or has failed (an `Input` error with the
// failure's text).
[[nodiscard]] Result<InputHandle> spawn_input(InputOptions options, InputStatus status);

}  // namespace hypr::input
