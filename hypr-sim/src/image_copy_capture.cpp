// ext_image_copy_capture_manager_v1: screen and cursor capture sessions and their frames.
// Frames are answered at once with the stand-in's picture for the session's next frame
// number; cursor frames after the first wait until the cursor image changes, as a real
// compositor holds them until there is something new.

#include "ext-image-copy-capture-v1-server-protocol.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "capture_sim.hpp"
#include "shm.hpp"
#include "sim.hpp"

namespace hypr::sim {

// Declared early so CaptureSession can hold a weak_ptr to the one frame it keeps waiting.
struct CaptureFrame;

// One ext_image_copy_capture_session_v1, either for an output or, when cursor is set, for the
// pointer cursor. It is owned by a heap shared_ptr in the resource's user data and freed with the
// resource. CaptureSim, frames and cursor sessions keep only weak references to it.
struct CaptureSession {
  CaptureSim* capture = nullptr;
  wl_resource* resource = nullptr;
  std::string output;  // the source's output
  bool cursor = false;
  bool stopped = false;    // its output went away
  bool has_frame = false;  // a frame object of this session exists
  // Count of delivered frames. finish_frame increments it before painting, so the first delivered
  // frame is number 1, and the hold check treats zero as not yet delivered.
  std::uint64_t frames = 0;
  std::int32_t width = 0;  // the size announced last
  std::int32_t height = 0;
  // Weak, so destroying the frame resource simply expires it. Whoever finishes the frame resets
  // this first.
  std::weak_ptr<CaptureFrame> waiting;  // a frame held until the image or the screen changes
  bool changed = false;                 // the screen changed since this session's last frame
  // Empty until the first cursor frame, so the first cursor capture never equals cursor_image and
  // is delivered at once.
  std::optional<std::uint32_t> delivered_image;  // the cursor image this session has
};

// One ext_image_copy_capture_cursor_session_v1. It hands out at most one capture session and keeps
// only a weak link to it, which cursor_change_image uses to re-announce that session and release
// its waiting frame.
struct CursorSession {
  CaptureSim* capture = nullptr;
  wl_resource* resource = nullptr;
  std::string output;
  // Set before the session is created, so even a failed creation uses up the one allowed session.
  bool gave_session = false;
  std::weak_ptr<CaptureSession> session;
};

// A frame resource. captured latches on the first capture request and turns later attach, damage
// and capture requests into errors. finished is set once ready or failed has been sent, and
// fail_frame does nothing after that.
struct CaptureFrame {
  std::weak_ptr<CaptureSession> session;
  wl_resource* resource = nullptr;
  wl_resource* buffer = nullptr;
  // Hooked into the attached buffer's destroy signal, so buffer is cleared when the client
  // destroys the buffer first. It is unlinked before reuse and before the frame is freed.
  wl_listener buffer_gone{};
  bool captured = false;
  bool finished = false;
};

namespace {

// Frame, session and cursor-session resources store a heap-allocated shared_ptr as user data. This
// returns it by reference, so callers can copy it to make extra owners or take weak references.
template <class T>
std::shared_ptr<T>& owner_of(wl_resource* resource) {
  return *static_cast<std::shared_ptr<T>*>(wl_resource_get_user_data(resource));
}

// Destroy hook. Deleting the heap shared_ptr drops the resource's ownership, and the object goes
// away unless another shared_ptr, such as one locked during a broadcast, still holds it.
template <class T>
void free_owner(wl_resource* resource) noexcept {
  delete static_cast<std::shared_ptr<T>*>(wl_resource_get_user_data(resource));
}

// Removes expired entries so the lists don't keep growing with dead sessions. It runs before each
// push and each broadcast.
template <class T>
void prune(std::vector<std::weak_ptr<T>>& list) {
  std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
}

// Shared destroy request for every interface here; each resource's destroy hook does the actual
// cleanup.
void destroy_resource(wl_client* /*client*/, wl_resource* resource) noexcept { wl_resource_destroy(resource); }

// ---- frames ------------------------------------------------------------------------

void forget_buffer(CaptureFrame& frame) {
  // Does nothing when no buffer is attached; otherwise it unlinks the listener so the old buffer's
  // destruction no longer reaches this frame.
  if (frame.buffer != nullptr) {
    wl_list_remove(&frame.buffer_gone.link);
    frame.buffer = nullptr;
  }
}

// Runs when the client destroys the attached buffer. It recovers the frame from its embedded
// listener and clears buffer. A later capture then posts no_buffer, and a frame that is already
// waiting fails with buffer_constraints in finish_frame.
void on_buffer_gone(wl_listener* listener, void* /*data*/) noexcept {
  CaptureFrame* frame = wl_container_of(listener, frame, buffer_gone);
  wl_list_remove(&frame->buffer_gone.link);
  frame->buffer = nullptr;
}

// Sends failed at most once per frame. It counts the failure in frames_failed only while the
// session still exists; a frame whose session is gone still gets the event but is not counted.
void fail_frame(CaptureFrame& frame, std::uint32_t reason) {
  if (frame.finished) return;
  frame.finished = true;
  if (auto session = frame.session.lock()) ++session->capture->frames_failed;
  ext_image_copy_capture_frame_v1_send_failed(frame.resource, reason);
}

// Paints the frame's buffer and answers it; a buffer that does not fit fails it.
void finish_frame(CaptureFrame& frame) {
  auto session = frame.session.lock();
  if (!session) {
    fail_frame(frame, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED);
    return;
  }
  CaptureSim& capture = *session->capture;
  // The frame fails on a buffer that shm_buffer_from does not resolve, on a size differing from
  // the one announced last, or on a format not offered for this kind of session. For example, a
  // session that announced 1920x1080 and gets a 1280x720 buffer fails with buffer_constraints.
  ShmBuffer* shm = frame.buffer != nullptr ? shm_buffer_from(frame.buffer) : nullptr;
  const auto& formats = session->cursor ? capture.cursor_shm_formats : capture.shm_formats;
  if (shm == nullptr || shm->width != session->width || shm->height != session->height ||
      std::find(formats.begin(), formats.end(), shm->format) == formats.end()) {
    fail_frame(frame, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS);
    return;
  }
  const PictureTarget target{shm->pixels(), shm->width, shm->height, shm->stride, shm->format};
  // Frame numbers count up from 1 per session. The still-screen damage test below and
  // paint_picture both use this number.
  const std::uint64_t number = ++session->frames;
  if (session->cursor) {
    paint_cursor(target, capture.cursor_image);
    // Recording the delivered image lets frame_capture hold the next cursor frame until
    // cursor_change_image sets a different image.
    session->delivered_image = capture.cursor_image;
  } else {
    paint_picture(target, capture.picture, number);
  }
  frame.finished = true;
  ++capture.frames_ready;
  // Cursor frames report transform 0. Screen frames report the output's transform, or that of a
  // default CapturedMode when the output is no longer known.
  ext_image_copy_capture_frame_v1_send_transform(frame.resource,
                                                 session->cursor ? 0 : capture.mode_of(session->output).value_or(CapturedMode{}).transform);
  // A still screen reports nothing new after its first frame, unless it changed since.
  if (session->cursor || capture.picture != PictureMode::Still || number == 1 || session->changed) {
    ext_image_copy_capture_frame_v1_send_damage(frame.resource, 0, 0, shm->width, shm->height);
  }
  // Cleared only after the damage choice, so one change damages exactly one following frame. In
  // Still mode, frame 1 gets full damage and frame 2 with no change gets none. Frame 3, after
  // screen_changed, gets full damage again.
  session->changed = false;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The monotonic seconds are split into high and low 32-bit halves, followed by the nanoseconds.
  // For example, tv_sec 5 gives 0 and 5.
  const auto sec = static_cast<std::uint64_t>(now.tv_sec);
  ext_image_copy_capture_frame_v1_send_presentation_time(frame.resource, static_cast<std::uint32_t>(sec >> 32),
                                                         static_cast<std::uint32_t>(sec & 0xffffffffu),
                                                         static_cast<std::uint32_t>(now.tv_nsec));
  // ready goes last, after the transform, damage and presentation events it completes.
  ext_image_copy_capture_frame_v1_send_ready(frame.resource);
}

// Replaces any earlier buffer, unlinking that buffer's listener first, so the single buffer_gone
// listener sits on only one destroy signal.
void frame_attach(wl_client* /*client*/, wl_resource* resource, wl_resource* buffer) noexcept {
  auto& frame = *owner_of<CaptureFrame>(resource);
  if (frame.captured) {
    wl_resource_post_error(resource, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_ERROR_ALREADY_CAPTURED, "frame already captured");
    return;
  }
  forget_buffer(frame);
  frame.buffer = buffer;
  frame.buffer_gone.notify = &on_buffer_gone;
  wl_resource_add_destroy_listener(buffer, &frame.buffer_gone);
}

// Only validates the rectangle and stores nothing, since finish_frame damages and paints the whole
// buffer.
void frame_damage(wl_client* /*client*/, wl_resource* resource, std::int32_t x, std::int32_t y, std::int32_t w,
                  std::int32_t h) noexcept {
  auto& frame = *owner_of<CaptureFrame>(resource);
  if (frame.captured) {
    wl_resource_post_error(resource, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_ERROR_ALREADY_CAPTURED, "frame already captured");
    return;
  }
  // A negative origin or an empty size is an error; for example, 0,0 0x10 posts
  // invalid_buffer_damage.
  if (x < 0 || y < 0 || w <= 0 || h <= 0) {
    wl_resource_post_error(resource, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_ERROR_INVALID_BUFFER_DAMAGE,
                           "damage %d,%d %dx%d", x, y, w, h);
  }
}

// The order of checks decides the outcome. Protocol errors come first, then cursor sessions, which
// consume a queued failure or else deliver or wait. Screen sessions then fail when stopped,
// consume a queued failure, fail while refuse is set, or wait under hold. Anything left is
// delivered now.
void frame_capture(wl_client* /*client*/, wl_resource* resource) noexcept {
  auto& owner = owner_of<CaptureFrame>(resource);
  CaptureFrame& frame = *owner;
  if (frame.captured) {
    wl_resource_post_error(resource, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_ERROR_ALREADY_CAPTURED, "frame already captured");
    return;
  }
  if (frame.buffer == nullptr) {
    wl_resource_post_error(resource, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_ERROR_NO_BUFFER, "no buffer attached");
    return;
  }
  // Set before any outcome, so a second capture request is an error even for a frame that failed
  // or is waiting.
  frame.captured = true;
  auto session = frame.session.lock();
  if (!session) {
    fail_frame(frame, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED);
    return;
  }
  CaptureSim& capture = *session->capture;
  if (session->cursor) {
    // Queued reasons are consumed front first, one per capture. A test can queue two reasons and
    // see two failures followed by a success.
    if (!capture.cursor_fail_next.empty()) {
      const std::uint32_t reason = capture.cursor_fail_next.front();
      capture.cursor_fail_next.pop_front();
      fail_frame(frame, reason);
      return;
    }
    // An image the session does not have yet goes at once; otherwise the frame waits
    // for the next change.
    if (session->delivered_image != capture.cursor_image) {
      finish_frame(frame);
    } else {
      // owner is the frame's own shared_ptr; the weak copy stored here does not keep the frame
      // alive.
      session->waiting = owner;
    }
    return;
  }
  if (capture.stopped || session->stopped) {
    fail_frame(frame, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED);
    return;
  }
  if (!capture.fail_next.empty()) {
    const std::uint32_t reason = capture.fail_next.front();
    capture.fail_next.pop_front();
    fail_frame(frame, reason);
    return;
  }
  if (capture.refuse) {
    fail_frame(frame, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS);
    return;
  }
  // Under hold, the first frame always goes out. Later frames wait until output_changed or
  // screen_changed sets changed and finishes them. For example, frames 0 delivers; frames 1 with
  // changed false waits.
  if (capture.hold && session->frames > 0 && !session->changed) {
    session->waiting = owner;
    return;
  }
  finish_frame(frame);
}

const struct ext_image_copy_capture_frame_v1_interface kFrameImpl = {
    .destroy = &destroy_resource,
    .attach_buffer = &frame_attach,
    .damage_buffer = &frame_damage,
    .capture = &frame_capture,
};

// Frame destroy hook. It unlinks the buffer listener and lets the session create its next frame,
// then drops the resource's ownership. Once the frame is freed, any waiting weak_ptr to it
// expires.
void free_frame(wl_resource* resource) noexcept {
  auto& frame = *owner_of<CaptureFrame>(resource);
  forget_buffer(frame);
  if (auto session = frame.session.lock()) session->has_frame = false;
  free_owner<CaptureFrame>(resource);
}

// ---- sessions ----------------------------------------------------------------------

void announce(CaptureSession& session) {
  CaptureSim& capture = *session.capture;
  wl_resource* r = session.resource;
  if (session.cursor) {
    if (!capture.cursor_constraints) return;
    const auto picture = cursor_picture(capture.cursor_image);
    session.width = picture.width;
    session.height = picture.height;
    ext_image_copy_capture_session_v1_send_buffer_size(r, static_cast<std::uint32_t>(picture.width),
                                                       static_cast<std::uint32_t>(picture.height));
    for (auto f : capture.cursor_shm_formats) ext_image_copy_capture_session_v1_send_shm_format(r, f);
    ext_image_copy_capture_session_v1_send_done(r);
    return;
  }
  // An output unknown to mode_of announces the size of a default CapturedMode.
  const CapturedMode mode = capture.mode_of(session.output).value_or(CapturedMode{});
  session.width = mode.width;
  session.height = mode.height;
  ext_image_copy_capture_session_v1_send_buffer_size(r, static_cast<std::uint32_t>(mode.width),
                                                     static_cast<std::uint32_t>(mode.height));
  for (auto f : capture.shm_formats) ext_image_copy_capture_session_v1_send_shm_format(r, f);
  // dmabuf details are sent only when formats are configured. First comes the main device number
  // from the options, packed as 8 bytes. Then comes each fourcc with its modifiers packed as
  // 64-bit values.
  if (!capture.dmabuf_formats.empty()) {
    wl_array device;
    wl_array_init(&device);
    const std::uint64_t dev = capture.sim->options.dmabuf_main_device;
    if (void* p = wl_array_add(&device, sizeof dev)) std::memcpy(p, &dev, sizeof dev);
    ext_image_copy_capture_session_v1_send_dmabuf_device(r, &device);
    wl_array_release(&device);
    for (const auto& format : capture.dmabuf_formats) {
      wl_array mods;
      wl_array_init(&mods);
      for (std::uint64_t m : format.modifiers) {
        if (void* p = wl_array_add(&mods, sizeof m)) std::memcpy(p, &m, sizeof m);
      }
      ext_image_copy_capture_session_v1_send_dmabuf_format(r, format.fourcc, &mods);
      wl_array_release(&mods);
    }
  }
  ext_image_copy_capture_session_v1_send_done(r);
}

// One frame at a time per session. has_frame is set here and cleared by free_frame, so a second
// create_frame before the first frame is destroyed posts duplicate_frame.
void session_create_frame(wl_client* client, wl_resource* resource, std::uint32_t id) noexcept {
  auto& session = owner_of<CaptureSession>(resource);
  if (session->has_frame) {
    wl_resource_post_error(resource, EXT_IMAGE_COPY_CAPTURE_SESSION_V1_ERROR_DUPLICATE_FRAME,
                           "a frame of this session exists");
    return;
  }
  wl_resource* frame_resource =
      wl_resource_create(client, &ext_image_copy_capture_frame_v1_interface, wl_resource_get_version(resource), id);
  if (frame_resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  auto frame = std::make_shared<CaptureFrame>();
  // Held weakly, so destroying the session while the frame lives makes a later capture fail with
  // stopped.
  frame->session = session;
  frame->resource = frame_resource;
  session->has_frame = true;
  wl_resource_set_implementation(frame_resource, &kFrameImpl, new std::shared_ptr<CaptureFrame>(std::move(frame)),
                                 &free_frame);
}

const struct ext_image_copy_capture_session_v1_interface kSessionImpl = {
    .create_frame = &session_create_frame,
    .destroy = &destroy_resource,
};

// Shared by both session kinds; an empty source output falls back to first_output. The resource
// holds one owner and the returned shared_ptr is a second. On allocation failure no_memory is
// posted and nullptr is returned.
std::shared_ptr<CaptureSession> make_session(wl_client* client, wl_resource* parent, std::uint32_t id,
                                             CaptureSim& capture, std::string_view output, bool cursor) {
  wl_resource* resource =
      wl_resource_create(client, &ext_image_copy_capture_session_v1_interface, wl_resource_get_version(parent), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return nullptr;
  }
  auto session = std::make_shared<CaptureSession>();
  session->capture = &capture;
  session->resource = resource;
  session->output = output.empty() ? capture.first_output : std::string(output);
  session->cursor = cursor;
  wl_resource_set_implementation(resource, &kSessionImpl, new std::shared_ptr<CaptureSession>(session),
                                 &free_owner<CaptureSession>);
  return session;
}

// ---- cursor sessions ---------------------------------------------------------------

void cursor_get_session(wl_client* client, wl_resource* resource, std::uint32_t id) noexcept {
  auto& cursor = owner_of<CursorSession>(resource);
  if (cursor->gave_session) {
    wl_resource_post_error(resource, EXT_IMAGE_COPY_CAPTURE_CURSOR_SESSION_V1_ERROR_DUPLICATE_SESSION,
                           "the capture session was already made");
    return;
  }
  cursor->gave_session = true;
  auto session = make_session(client, resource, id, *cursor->capture, cursor->output, true);
  if (!session) return;
  cursor->session = session;
  announce(*session);
}

const struct ext_image_copy_capture_cursor_session_v1_interface kCursorImpl = {
    .destroy = &destroy_resource,
    .get_capture_session = &cursor_get_session,
};

// ---- the manager -------------------------------------------------------------------

CaptureSim& capture_of(wl_resource* manager) { return *static_cast<CaptureSim*>(wl_resource_get_user_data(manager)); }

void manager_create_session(wl_client* client, wl_resource* resource, std::uint32_t id, wl_resource* source,
                            std::uint32_t options) noexcept {
  // Any bit other than paint_cursors is rejected before a session is created.
  if ((options & ~std::uint32_t{EXT_IMAGE_COPY_CAPTURE_MANAGER_V1_OPTIONS_PAINT_CURSORS}) != 0) {
    wl_resource_post_error(resource, EXT_IMAGE_COPY_CAPTURE_MANAGER_V1_ERROR_INVALID_OPTION, "options %u", options);
    return;
  }
  CaptureSim& capture = capture_of(resource);
  auto session = make_session(client, resource, id, capture, source_output(source), false);
  if (!session) return;
  prune(capture.sessions);
  capture.sessions.push_back(session);
  // Constraints go out before stopped, so the client gets buffer_size and done even for a session
  // that is stopped at once.
  announce(*session);
  // A source whose output is gone captures nothing.
  session->stopped = !capture.mode_of(session->output);
  if (capture.stopped || session->stopped) ext_image_copy_capture_session_v1_send_stopped(session->resource);
}

// A new cursor session learns the current state only while the cursor is inside. It gets enter,
// position, then the hotspot of the current image; otherwise it waits for cursor_enter.
void send_cursor_state(CursorSession& cursor) {
  const CaptureSim& capture = *cursor.capture;
  if (!capture.cursor_inside) return;
  const auto picture = cursor_picture(capture.cursor_image);
  ext_image_copy_capture_cursor_session_v1_send_enter(cursor.resource);
  ext_image_copy_capture_cursor_session_v1_send_position(cursor.resource, capture.cursor_x, capture.cursor_y);
  ext_image_copy_capture_cursor_session_v1_send_hotspot(cursor.resource, picture.hot_x, picture.hot_y);
}

// The pointer argument is unused, since every cursor session follows the single cursor state in
// CaptureSim.
void manager_create_cursor_session(wl_client* client, wl_resource* resource, std::uint32_t id,
                                   wl_resource* source, wl_resource* /*pointer*/) noexcept {
  CaptureSim& capture = capture_of(resource);
  wl_resource* cursor_resource = wl_resource_create(client, &ext_image_copy_capture_cursor_session_v1_interface,
                                                    wl_resource_get_version(resource), id);
  if (cursor_resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  auto cursor = std::make_shared<CursorSession>();
  cursor->capture = &capture;
  cursor->resource = cursor_resource;
  cursor->output = source_output(source);
  wl_resource_set_implementation(cursor_resource, &kCursorImpl, new std::shared_ptr<CursorSession>(cursor),
                                 &free_owner<CursorSession>);
  prune(capture.cursor_sessions);
  capture.cursor_sessions.push_back(cursor);
  send_cursor_state(*cursor);
}

const struct ext_image_copy_capture_manager_v1_interface kManagerImpl = {
    .create_session = &manager_create_session,
    .create_pointer_cursor_session = &manager_create_cursor_session,
    .destroy = &destroy_resource,
};

// Binds with the client's version; no destroy hook is set because the resource does not own the
// CaptureSim.
void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) noexcept {
  wl_resource* resource =
      wl_resource_create(client, &ext_image_copy_capture_manager_v1_interface, static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kManagerImpl, data, nullptr);
}

template <class T, class F>
void each(std::vector<std::weak_ptr<T>>& list, F&& f) {
  prune(list);
  // Copies: a send may not change the list, but keep the walk safe anyway.
  for (auto weak : std::vector<std::weak_ptr<T>>(list)) {
    // Locking each entry for its call means a session destroyed earlier in the walk is skipped. A
    // session still alive stays alive until its call returns.
    if (auto p = weak.lock()) f(*p);
  }
}

}  // namespace

// The first output takes its mode from the CaptureSim's own copy, which output_changed refreshes;
// other outputs read the options directly. A name missing from the options gives nullopt, which
// callers treat as a gone output.
std::optional<CapturedMode> CaptureSim::mode_of(std::string_view output) const {
  for (const auto& out : sim->options.outputs) {
    if (out.name != output) continue;
    if (output == first_output) return CapturedMode{width, height, transform};
    return CapturedMode{out.width, out.height, out.transform};
  }
  return std::nullopt;
}

// Refreshes the first output's cached mode, then re-announces constraints to each screen session
// on that output, marks it changed and releases its waiting frame. Because announce updates the
// session's size first, a waiting buffer of the old size then fails with buffer_constraints.
void CaptureSim::output_changed(std::string_view output) {
  if (output == first_output) {
    for (const auto& out : sim->options.outputs) {
      if (out.name != output) continue;
      width = out.width;
      height = out.height;
      transform = out.transform;
    }
  }
  each(sessions, [&](CaptureSession& s) {
    if (s.output != output) return;
    announce(s);
    s.changed = true;
    if (auto frame = s.waiting.lock()) {
      s.waiting.reset();
      finish_frame(*frame);
    }
  });
}

void CaptureSim::output_removed(std::string_view output) {
  each(sessions, [&](CaptureSession& s) {
    // A session already stopped gets no second stopped event.
    if (s.output != output || s.stopped) return;
    s.stopped = true;
    ext_image_copy_capture_session_v1_send_stopped(s.resource);
  });
}

// Reaches only screen sessions, since cursor capture sessions are not in this list.
void CaptureSim::announce_all() {
  each(sessions, [](CaptureSession& s) { announce(s); });
}

void CaptureSim::screen_changed() {
  each(sessions, [](CaptureSession& s) {
    if (s.cursor) return;
    s.changed = true;
    if (auto frame = s.waiting.lock()) {
      s.waiting.reset();
      finish_frame(*frame);
    }
  });
}

// stopped stays set, so later screen captures fail with stopped and new sessions are stopped at
// once. Sessions that were already stopped are told again.
void CaptureSim::stop_all() {
  stopped = true;
  each(sessions, [](CaptureSession& s) { ext_image_copy_capture_session_v1_send_stopped(s.resource); });
}

// Broadcast to every live cursor session and recorded for send_cursor_state to replay to later
// sessions.
void CaptureSim::cursor_enter() {
  cursor_inside = true;
  each(cursor_sessions, [](CursorSession& c) { ext_image_copy_capture_cursor_session_v1_send_enter(c.resource); });
}

void CaptureSim::cursor_leave() {
  cursor_inside = false;
  each(cursor_sessions, [](CursorSession& c) { ext_image_copy_capture_cursor_session_v1_send_leave(c.resource); });
}

void CaptureSim::cursor_move(std::int32_t x, std::int32_t y) {
  cursor_x = x;
  cursor_y = y;
  each(cursor_sessions,
       [&](CursorSession& c) { ext_image_copy_capture_cursor_session_v1_send_position(c.resource, x, y); });
}

// Only broadcast, not recorded; send_cursor_state takes the hotspot from the current image
// instead.
void CaptureSim::cursor_hotspot(std::int32_t x, std::int32_t y) {
  each(cursor_sessions,
       [&](CursorSession& c) { ext_image_copy_capture_cursor_session_v1_send_hotspot(c.resource, x, y); });
}

// The old picture is read before switching so a size change can be seen. Each cursor session gets
// the new hotspot, its capture session is re-announced only on a size change, and its waiting
// frame is delivered. For example, going from 24x24 to 32x32 announces 32x32 before the frame is
// checked. Setting the same number still releases waiting frames.
void CaptureSim::cursor_change_image(std::uint32_t number) {
  const auto before = cursor_picture(cursor_image);
  cursor_image = number;
  const auto after = cursor_picture(number);
  each(cursor_sessions, [&](CursorSession& c) {
    ext_image_copy_capture_cursor_session_v1_send_hotspot(c.resource, after.hot_x, after.hot_y);
    auto session = c.session.lock();
    if (!session) return;
    if (before.width != after.width || before.height != after.height) announce(*session);
    if (auto frame = session->waiting.lock()) {
      session->waiting.reset();
      finish_frame(*frame);
    }
  });
}

CaptureSim& capture_sim(Sim& sim) {
  // One stand-in per process; its capture state lives among the globals' data.
  static std::map<Sim*, std::weak_ptr<CaptureSim>> states;
  // The map holds only weak pointers and sim.global_data holds the owner, so later calls for the
  // same Sim return the same object while it lives.
  if (auto existing = states[&sim].lock()) return *existing;
  auto state = std::make_shared<CaptureSim>();
  state->sim = &sim;
  // An unparsable picture mode keeps the CaptureSim's default picture.
  if (auto mode = parse_picture_mode(sim.options.capture_picture)) state->picture = *mode;
  // first_output is the first output not disabled. With none, it stays empty and the cached mode
  // keeps its defaults.
  for (const auto& output : sim.options.outputs) {
    if (output.disabled) continue;
    state->first_output = output.name;
    state->width = output.width;
    state->height = output.height;
    state->transform = output.transform;
    break;
  }
  sim.global_data.push_back(state);
  states[&sim] = state;
  return *state;
}

bool add_image_copy_capture_global(Sim& sim, std::uint32_t version) {
  CaptureSim& capture = capture_sim(sim);
  // The CaptureSim pointer becomes each manager resource's user data through bind_manager.
  if (wl_global_create(sim.display.get(), &ext_image_copy_capture_manager_v1_interface, static_cast<int>(version),
                       &capture, &bind_manager) == nullptr) {
    log_sim.error("cannot create ext_image_copy_capture_manager_v1 global");
    return false;
  }
  return true;
}

}  // namespace hypr::sim
