#pragma once
// The capture thread's state and the handlers that work on it. Everything here runs on
// the thread "hypr-capture"; only leases and the command sender leave it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <hypr-wl/wl.hpp>

#include "constraints.hpp"
#include "hypr-capture/buffer.hpp"
#include "hypr-capture/command.hpp"
#include "hypr-capture/config.hpp"
#include "hypr-capture/event.hpp"
#include "retry_timer.hpp"
#include "ring_book.hpp"

struct wl_display;

struct wl_shm;
struct wl_seat;
struct wl_output;
struct wl_pointer;
struct wl_buffer;
struct wl_shm_pool;
struct wl_callback;
struct zwp_linux_dmabuf_v1;
struct ext_output_image_capture_source_manager_v1;
struct ext_image_copy_capture_manager_v1;
struct ext_image_capture_source_v1;
struct ext_image_copy_capture_session_v1;
struct ext_image_copy_capture_frame_v1;
struct ext_image_copy_capture_cursor_session_v1;

namespace hypr::capture::thread {

// The tag of every session and frame the thread makes; also its text in log fields.
enum class FrameKind { Screen, Cursor };

struct RingSlot {
  SharedCaptureBuffer buffer;
  wl_buffer* wl_buf = nullptr;
  wl_shm_pool* pool = nullptr;  // wl_shm slots only
};

struct CursorBuffer {
  wl_shm_pool* pool = nullptr;
  wl_buffer* wl_buf = nullptr;
  ovrin::fd::UniqueFd memfd;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t wl_format = 0;
};

struct CursorState {
  wl_pointer* pointer = nullptr;
  ext_image_copy_capture_cursor_session_v1* cursor_session = nullptr;
  ext_image_copy_capture_session_v1* cursor_capture = nullptr;
  SessionConstraints constraints;
  std::optional<CursorBuffer> buffer;
  ext_image_copy_capture_frame_v1* frame = nullptr;
  wl_callback* sync = nullptr;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  bool retry_pending = false;
  std::optional<Clock::time_point> last_retry;
  // Failed cursor frames are re-armed with a growing wait, not at once.
  unsigned failures = 0;
  std::optional<Clock::time_point> rearm_at;
  bool stopped = false;  // a cursor frame failed with stopped: no more images
};

struct State {
  bool exit = false;

  CaptureConfig config;
  CaptureCallback callback;
  CommandSender lease_sender;

  wl_display* display = nullptr;
  wl::OutputList outputs;
  wl::BoundSeat seat_binding;
  zwp_linux_dmabuf_v1* dmabuf_manager = nullptr;  // the dmabuf context, with `gbm`
  SharedGbmDevice gbm;
  ext_output_image_capture_source_manager_v1* source_manager = nullptr;
  ext_image_copy_capture_manager_v1* capture_manager = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;

  ext_image_capture_source_v1* source = nullptr;
  ext_image_copy_capture_session_v1* session = nullptr;
  SessionConstraints constraints;
  // The constraint set the ring was built for; a different one rebuilds it.
  std::optional<ConstraintSet> ring_built_for;
  std::vector<RingSlot> ring;
  RingBook book;
  // What the owner was last told the session captures; none until a ring with a size.
  std::optional<CaptureEvent::SessionReady> announced;

  ext_image_copy_capture_frame_v1* frame = nullptr;  // the screen frame in flight
  std::vector<DamageRect> damage;
  std::uint64_t presented_ns = 0;
  std::uint32_t transform = 0;

  CursorState cursor;
  RetryTimer timer;

  State(CaptureConfig cfg, CaptureCallback cb, CommandSender sender);
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  void report(CaptureEvent event) { callback(std::move(event)); }
  void report_error(Error error);

  [[nodiscard]] bool has_dmabuf() const { return dmabuf_manager != nullptr && gbm != nullptr; }
  void drop_dmabuf();
};

// Screen capture (thread.cpp).
void handle_command(State& state, const Cmd& cmd);
[[nodiscard]] Result<void> allocate_ring(State& state);
void try_capture(State& state);
void destroy_ring(State& state);
void create_screen_session(State& state, wl_output* output);
void teardown(State& state);

// Cursor capture (cursor.cpp).
void create_cursor_session(State& state);
void teardown_cursor(State& state);
void arm_cursor_frame(State& state);
// Re-arms a cursor frame whose wait after a failure is over.
void cursor_tick(State& state);

}  // namespace hypr::capture::thread
