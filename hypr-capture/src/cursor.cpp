// The capture thread's cursor side: a pointer cursor session on the same source, its
// image captured into a small wl_shm buffer whenever the compositor has a new one, and
// the cursor's position and visibility.

#include <wayland-client.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ext-image-copy-capture-v1-client-protocol.h"
#include "hypr-capture/shm.hpp"
#include "log_targets.hpp"
#include "thread_state.hpp"

namespace hypr::capture::thread {

using ovrin::log::kv;

namespace {

// Failed cursor frames: the first is re-armed at once, later ones wait twice as long each
// time, up to two seconds.
constexpr std::chrono::milliseconds kCursorFirstDelay{50};
constexpr std::chrono::milliseconds kCursorMaxDelay{2000};

std::chrono::milliseconds cursor_delay(unsigned failures) {
  if (failures <= 1) return std::chrono::milliseconds{0};
  auto delay = kCursorFirstDelay;
  for (unsigned i = 2; i < failures && delay < kCursorMaxDelay; ++i) delay *= 2;
  return std::min(delay, kCursorMaxDelay);
}

// The cursor image must keep its alpha: ARGB8888 first, then ABGR8888; the X formats
// are a last resort whose fourth byte is taken as opaque.
std::optional<std::uint32_t> choose_cursor_format(const std::vector<std::uint32_t>& offered) {
  for (std::uint32_t want : {kWlShmArgb8888, kFourccAbgr8888, kWlShmXrgb8888, kFourccXbgr8888}) {
    if (std::find(offered.begin(), offered.end(), want) != offered.end()) return want;
  }
  return std::nullopt;
}

void destroy_cursor_buffer(CursorState& c) {
  if (!c.buffer) return;
  if (c.buffer->wl_buf != nullptr) wl_buffer_destroy(c.buffer->wl_buf);
  if (c.buffer->pool != nullptr) wl_shm_pool_destroy(c.buffer->pool);
  c.buffer.reset();  // closes the memory file
}

void destroy_cursor_frame(CursorState& c) {
  if (c.frame != nullptr) {
    ext_image_copy_capture_frame_v1_destroy(c.frame);
    c.frame = nullptr;
  }
}

Result<CursorBuffer> alloc_cursor_buffer(State& s, std::uint32_t w, std::uint32_t h, std::uint32_t wl_format) {
  auto layout = shm_layout(w, h);
  if (!layout) return tl::unexpected(layout.error());
  auto memfd = create_memory_file("ovrin-cursor", layout->size);
  if (!memfd) return tl::unexpected(memfd.error());
  CursorBuffer b;
  b.pool = wl_shm_create_pool(s.shm, memfd->get(), layout->size);
  b.wl_buf = wl_shm_pool_create_buffer(b.pool, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                       static_cast<std::int32_t>(layout->stride), wl_format);
  b.memfd = std::move(*memfd);
  b.width = w;
  b.height = h;
  b.stride = layout->stride;
  b.wl_format = wl_format;
  return b;
}

// The image as B G R A bytes, rows without gaps.
Result<std::vector<std::uint8_t>> read_cursor_image(const CursorBuffer& b) {
  const std::size_t row = std::size_t{b.width} * 4;
  std::vector<std::uint8_t> pixels(row * b.height, 0);
  for (std::size_t r = 0; r < b.height; ++r) {
    std::size_t done = 0;
    while (done < row) {
      const ssize_t n = ::pread(b.memfd.get(), pixels.data() + r * row + done, row - done,
                                static_cast<off_t>(r * b.stride + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected(Error::io_errno(errno));
      if (n == 0) return tl::unexpected(Error::io("unexpected end of file in the cursor buffer"));
      done += static_cast<std::size_t>(n);
    }
  }
  const bool swap = b.wl_format == kFourccAbgr8888 || b.wl_format == kFourccXbgr8888;
  const bool opaque = b.wl_format == kWlShmXrgb8888 || b.wl_format == kFourccXbgr8888;
  if (swap || opaque) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      if (swap) std::swap(pixels[i], pixels[i + 2]);
      if (opaque) pixels[i + 3] = 0xff;
    }
  }
  return pixels;
}

void schedule_rearm(State& s) {
  auto& c = s.cursor;
  const auto delay = cursor_delay(c.failures);
  if (delay.count() == 0) {
    c.rearm_at.reset();
    arm_cursor_frame(s);
    return;
  }
  c.rearm_at = Clock::now() + delay;
  s.timer.arm(*c.rearm_at);
}

// ---- cursor capture session events ----------------------------------------------------

void on_c_buffer_size(void* data, ext_image_copy_capture_session_v1* /*session*/, std::uint32_t w,
                      std::uint32_t h) noexcept {
  auto& s = *static_cast<State*>(data);
  log_thread.debug("session event", kv("kind", "Cursor"), kv("event", "buffer_size"));
  s.cursor.constraints.pending.width = w;
  s.cursor.constraints.pending.height = h;
}

void on_c_shm_format(void* data, ext_image_copy_capture_session_v1* /*session*/, std::uint32_t format) noexcept {
  auto& s = *static_cast<State*>(data);
  log_thread.debug("session event", kv("kind", "Cursor"), kv("event", "shm_format"));
  s.cursor.constraints.pending.shm.push_back(format);
}

void on_c_dmabuf_device(void* /*data*/, ext_image_copy_capture_session_v1* /*session*/,
                        wl_array* /*device*/) noexcept {
  log_thread.debug("session event", kv("kind", "Cursor"), kv("event", "dmabuf_device"));
}

void on_c_dmabuf_format(void* data, ext_image_copy_capture_session_v1* /*session*/, std::uint32_t format,
                        wl_array* modifiers) noexcept {
  auto& s = *static_cast<State*>(data);
  log_thread.debug("session event", kv("kind", "Cursor"), kv("event", "dmabuf_format"));
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(modifiers->data), modifiers->size);
  s.cursor.constraints.pending.dmabuf.push_back(DmabufFormat{format, parse_modifiers(bytes)});
}

void on_c_done(void* data, ext_image_copy_capture_session_v1* /*session*/) noexcept {
  auto& s = *static_cast<State*>(data);
  log_thread.debug("session event", kv("kind", "Cursor"), kv("event", "done"));
  s.cursor.constraints.commit();
  if (s.cursor.frame == nullptr) arm_cursor_frame(s);
}

void on_c_stopped(void* /*data*/, ext_image_copy_capture_session_v1* /*session*/) noexcept {
  log_thread.debug("session event", kv("kind", "Cursor"), kv("event", "stopped"));
}

const ext_image_copy_capture_session_v1_listener kCursorCaptureListener = {
    .buffer_size = &on_c_buffer_size,
    .shm_format = &on_c_shm_format,
    .dmabuf_device = &on_c_dmabuf_device,
    .dmabuf_format = &on_c_dmabuf_format,
    .done = &on_c_done,
    .stopped = &on_c_stopped,
};

// ---- cursor frame events -----------------------------------------------------------

void on_cf_transform(void*, ext_image_copy_capture_frame_v1*, std::uint32_t) noexcept {}
void on_cf_damage(void*, ext_image_copy_capture_frame_v1*, std::int32_t, std::int32_t, std::int32_t,
                  std::int32_t) noexcept {}
void on_cf_presentation_time(void*, ext_image_copy_capture_frame_v1*, std::uint32_t, std::uint32_t,
                             std::uint32_t) noexcept {}

void on_cf_ready(void* data, ext_image_copy_capture_frame_v1* frame) noexcept {
  auto& s = *static_cast<State*>(data);
  auto& c = s.cursor;
  log_thread.debug("frame event", kv("kind", "Cursor"), kv("event", "ready"));
  if (frame != c.frame) return;
  destroy_cursor_frame(c);
  c.failures = 0;
  c.rearm_at.reset();
  const auto& cur = c.constraints.current;
  if (c.buffer && c.buffer->width == cur.width && c.buffer->height == cur.height) {
    auto pixels = read_cursor_image(*c.buffer);
    if (!pixels) {
      log_thread.warn("cursor read failed", kv("error", pixels.error().text()));
    } else {
      std::size_t opaque = 0;
      for (std::size_t i = 3; i < pixels->size(); i += 4) opaque += (*pixels)[i] != 0 ? 1 : 0;
      log_thread.debug("cursor shape", kv("width", c.buffer->width), kv("height", c.buffer->height),
                       kv("hot_x", c.hot_x), kv("hot_y", c.hot_y), kv("opaque", opaque));
      s.report(CaptureEvent{CaptureEvent::CursorImage{std::move(*pixels), c.buffer->width, c.buffer->height, c.hot_x,
                                                      c.hot_y}});
    }
  }
  arm_cursor_frame(s);
}

void on_cf_failed(void* data, ext_image_copy_capture_frame_v1* frame, std::uint32_t reason) noexcept {
  auto& s = *static_cast<State*>(data);
  auto& c = s.cursor;
  log_thread.debug("frame event", kv("kind", "Cursor"), kv("event", "failed"));
  if (frame != c.frame) return;
  destroy_cursor_frame(c);
  log_thread.debug("cursor frame failed; retrying", kv("reason", reason));
  if (reason == EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED) {
    c.stopped = true;
    return;
  }
  ++c.failures;
  schedule_rearm(s);
}

const ext_image_copy_capture_frame_v1_listener kCursorFrameListener = {
    .transform = &on_cf_transform,
    .damage = &on_cf_damage,
    .presentation_time = &on_cf_presentation_time,
    .ready = &on_cf_ready,
    .failed = &on_cf_failed,
};

// ---- cursor session events ----------------------------------------------------------

void retry_cursor_session(State& s) {
  s.cursor.last_retry = Clock::now();
  teardown_cursor(s);
  create_cursor_session(s);
}

void report_position(State& s) {
  s.report(CaptureEvent{CaptureEvent::CursorPosition{s.cursor.x, s.cursor.y, s.cursor.visible}});
}

void on_enter(void* data, ext_image_copy_capture_cursor_session_v1* /*session*/) noexcept {
  auto& s = *static_cast<State*>(data);
  if (s.cursor.retry_pending) retry_cursor_session(s);
  s.cursor.visible = true;
  report_position(s);
}

void on_leave(void* data, ext_image_copy_capture_cursor_session_v1* /*session*/) noexcept {
  auto& s = *static_cast<State*>(data);
  s.cursor.visible = false;
  report_position(s);
}

void on_position(void* data, ext_image_copy_capture_cursor_session_v1* /*session*/, std::int32_t x,
                 std::int32_t y) noexcept {
  auto& s = *static_cast<State*>(data);
  if (s.cursor.retry_pending &&
      (!s.cursor.last_retry || Clock::now() - *s.cursor.last_retry >= std::chrono::seconds(1))) {
    retry_cursor_session(s);
  }
  s.cursor.x = x;
  s.cursor.y = y;
  report_position(s);
}

void on_hotspot(void* data, ext_image_copy_capture_cursor_session_v1* /*session*/, std::int32_t x,
                std::int32_t y) noexcept {
  auto& s = *static_cast<State*>(data);
  if (s.cursor.retry_pending) retry_cursor_session(s);
  s.cursor.hot_x = x;
  s.cursor.hot_y = y;
}

const ext_image_copy_capture_cursor_session_v1_listener kCursorSessionListener = {
    .enter = &on_enter,
    .leave = &on_leave,
    .position = &on_position,
    .hotspot = &on_hotspot,
};

void on_sync_done(void* data, wl_callback* callback, std::uint32_t /*serial*/) noexcept {
  auto& s = *static_cast<State*>(data);
  if (callback != s.cursor.sync) return;
  wl_callback_destroy(callback);
  s.cursor.sync = nullptr;
  if (s.cursor.cursor_capture != nullptr && !s.cursor.constraints.done) {
    log_thread.debug("cursor capture session sent no constraints; will retry on cursor change");
    s.cursor.retry_pending = true;
  }
}

const wl_callback_listener kSyncListener = {.done = &on_sync_done};

}  // namespace

void create_cursor_session(State& s) {
  auto& c = s.cursor;
  if (s.seat == nullptr || s.source == nullptr) return;
  c.pointer = wl_seat_get_pointer(s.seat);
  c.cursor_session = ext_image_copy_capture_manager_v1_create_pointer_cursor_session(s.capture_manager, s.source,
                                                                                     c.pointer);
  ext_image_copy_capture_cursor_session_v1_add_listener(c.cursor_session, &kCursorSessionListener, &s);
  c.cursor_capture = ext_image_copy_capture_cursor_session_v1_get_capture_session(c.cursor_session);
  ext_image_copy_capture_session_v1_add_listener(c.cursor_capture, &kCursorCaptureListener, &s);
  c.sync = wl_display_sync(s.display);
  wl_callback_add_listener(c.sync, &kSyncListener, &s);
}

void teardown_cursor(State& s) {
  auto& c = s.cursor;
  destroy_cursor_frame(c);
  destroy_cursor_buffer(c);
  if (c.sync != nullptr) {
    wl_callback_destroy(c.sync);
    c.sync = nullptr;
  }
  if (c.cursor_capture != nullptr) {
    ext_image_copy_capture_session_v1_destroy(c.cursor_capture);
    c.cursor_capture = nullptr;
  }
  if (c.cursor_session != nullptr) {
    ext_image_copy_capture_cursor_session_v1_destroy(c.cursor_session);
    c.cursor_session = nullptr;
  }
  if (c.pointer != nullptr) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(c.pointer)) >= WL_POINTER_RELEASE_SINCE_VERSION) {
      wl_pointer_release(c.pointer);
    } else {
      wl_pointer_destroy(c.pointer);
    }
    c.pointer = nullptr;
  }
  c.constraints.clear();
  c.retry_pending = false;
  c.failures = 0;
  c.rearm_at.reset();
  c.stopped = false;
}

void arm_cursor_frame(State& s) {
  auto& c = s.cursor;
  if (c.stopped) return;
  const auto& cur = c.constraints.current;
  const auto format = choose_cursor_format(cur.shm);
  const bool fits = c.buffer && c.buffer->width == cur.width && c.buffer->height == cur.height && format &&
                    c.buffer->wl_format == *format;
  if (!fits) {
    destroy_cursor_buffer(c);
    if (cur.width == 0 || cur.height == 0 || s.shm == nullptr) return;
    if (!format) {
      log_thread.warn("cursor buffer allocation failed",
                      kv("error", Error::capture(fmt::format("no usable wl_shm cursor format offered (got {})",
                                                             hex_list(cur.shm)))
                                      .text()));
      return;
    }
    auto buffer = alloc_cursor_buffer(s, cur.width, cur.height, *format);
    if (!buffer) {
      log_thread.warn("cursor buffer allocation failed", kv("error", buffer.error().text()));
      return;
    }
    c.buffer = std::move(*buffer);
  }
  if (c.frame != nullptr || c.cursor_capture == nullptr) return;
  c.frame = ext_image_copy_capture_session_v1_create_frame(c.cursor_capture);
  ext_image_copy_capture_frame_v1_add_listener(c.frame, &kCursorFrameListener, &s);
  ext_image_copy_capture_frame_v1_attach_buffer(c.frame, c.buffer->wl_buf);
  ext_image_copy_capture_frame_v1_damage_buffer(c.frame, 0, 0, static_cast<std::int32_t>(c.buffer->width),
                                                static_cast<std::int32_t>(c.buffer->height));
  ext_image_copy_capture_frame_v1_capture(c.frame);
}

void cursor_tick(State& s) {
  auto& c = s.cursor;
  if (c.rearm_at && Clock::now() >= *c.rearm_at) {
    c.rearm_at.reset();
    arm_cursor_frame(s);
  }
}

}  // namespace hypr::capture::thread
