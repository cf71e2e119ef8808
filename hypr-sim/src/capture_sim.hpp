#pragma once
// The stand-in's screen capture: what ext_image_copy_capture sessions announce, what their
// frames are filled with, and the faults a test can ask for through the control socket.

#include <wayland-server-core.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hypr-sim/picture.hpp"

namespace hypr::sim {

struct Sim;
struct CaptureSession;
struct CursorSession;

struct CaptureDmabufFormat {
  std::uint32_t fourcc = 0;
  std::vector<std::uint64_t> modifiers;
};

// What a capture of one output announces and reports.
struct CapturedMode {
  std::int32_t width = 0;  // buffer size
  std::int32_t height = 0;
  std::uint32_t transform = 0;  // reported with every frame
};

struct CaptureSim {
  Sim* sim = nullptr;

  // What a screen session announces and paints. A session captures its source's output;
  // the first output's mode is kept here, where the `size` and `transform` controls change
  // it, and other outputs capture at their current mode.
  PictureMode picture = PictureMode::Moving;
  std::string first_output;
  std::int32_t width = 0;  // buffer size of the first output
  std::int32_t height = 0;
  std::uint32_t transform = 0;
  std::vector<std::uint32_t> shm_formats{1, 0};  // XRGB8888, ARGB8888
  std::vector<CaptureDmabufFormat> dmabuf_formats;
  // Like a compositor with nothing new to present, hold each screen frame after a
  // session's first until the screen changes (`damage`, a new picture, size or transform).
  bool hold = false;

  // Faults: reasons for the next captures, in order; `refuse` fails every capture with
  // buffer_constraints while set; `stopped` once the sessions were stopped.
  std::deque<std::uint32_t> fail_next;
  bool refuse = false;
  bool stopped = false;

  // The cursor.
  bool cursor_constraints = true;  // new cursor sessions announce constraints
  bool cursor_inside = true;
  std::int32_t cursor_x = 100;
  std::int32_t cursor_y = 100;
  std::uint32_t cursor_image = 1;
  std::vector<std::uint32_t> cursor_shm_formats{0};  // ARGB8888
  std::deque<std::uint32_t> cursor_fail_next;         // reasons for the next cursor frames

  // Counters for the control socket's `stats`.
  std::uint64_t frames_ready = 0;
  std::uint64_t frames_failed = 0;

  std::vector<std::weak_ptr<CaptureSession>> sessions;
  std::vector<std::weak_ptr<CursorSession>> cursor_sessions;

  // The mode a capture of `output` announces; unknown outputs (removed ones) have none.
  [[nodiscard]] std::optional<CapturedMode> mode_of(std::string_view output) const;
  // An output took a new mode: its sessions get new constraints and a changed screen.
  void output_changed(std::string_view output);
  // An output went away: its sessions are stopped.
  void output_removed(std::string_view output);
  // Announces the current constraints on every live screen session.
  void announce_all();
  // Sends `stopped` to every live screen session.
  void stop_all();
  // The screen changed: every screen session's next frame carries damage, and frames
  // held back finish now.
  void screen_changed();
  // Cursor news to every cursor session that follows the pointer.
  void cursor_enter();
  void cursor_leave();
  void cursor_move(std::int32_t x, std::int32_t y);
  void cursor_hotspot(std::int32_t x, std::int32_t y);
  // A new cursor image: new constraints when its size changed, then waiting frames finish.
  void cursor_change_image(std::uint32_t number);
};

// Offers ext_output_image_capture_source_manager_v1 / ext_image_copy_capture_manager_v1.
bool add_capture_source_global(Sim& sim, std::uint32_t version);
bool add_image_copy_capture_global(Sim& sim, std::uint32_t version);

// The capture state of this stand-in, made on first use from the first enabled output.
[[nodiscard]] CaptureSim& capture_sim(Sim& sim);

// The name of the output a capture source was made from; empty for an unknown resource.
[[nodiscard]] std::string_view source_output(wl_resource* source);

}  // namespace hypr::sim
