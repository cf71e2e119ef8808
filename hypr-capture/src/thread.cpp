// The capture thread's screen side: the session's constraints, the buffer ring, one frame
// in flight at a time, and the owner's commands.

#include <wayland-client.h>

#include <cerrno>

#include <fmt/format.h>

#include "ext-image-capture-source-v1-client-protocol.h"
#include "ext-image-copy-capture-v1-client-protocol.h"
#include "hypr-capture/shm.hpp"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "log_targets.hpp"
#include "thread_state.hpp"

namespace hypr::capture::thread {

using ovrin::log::kv;

namespace {

// All bits set, so it lies past any ring index the build loops can give a slot; they count up from
// 0 to config.buffers.
constexpr std::size_t kPokeSlot = static_cast<std::size_t>(-1);

// Only two kinds exist, so any value other than Screen is printed as Cursor.
std::string_view kind_text(FrameKind kind) { return kind == FrameKind::Screen ? "Screen" : "Cursor"; }

// Turns a frame failure reason into log text. A reason outside the three known values prints as
// "unrecognised" and does not fail. The same text ends the GiveUp error message, for example "last
// reason: buffer_constraints".
std::string_view failure_text(std::uint32_t reason) {
  switch (reason) {
    case EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_UNKNOWN:
      return "unknown";
    case EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS:
      return "buffer_constraints";
    case EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED:
      return "stopped";
    default:
      return "unrecognised";
  }
}

// The # flag adds the 0x prefix. This is the modifier field of the "capture ring allocated" log
// line.
std::string modifier_text(std::uint64_t modifier) { return fmt::format("{:#x}", modifier); }

// Destroys the buffer before the pool it was carved from, each only if set. dmabuf slots have no
// pool, so only their wl_buf goes. Resetting to a default RingSlot also drops the slot's reference
// to its CaptureBuffer.
void destroy_slot(RingSlot& slot) {
  if (slot.wl_buf != nullptr) wl_buffer_destroy(slot.wl_buf);
  if (slot.pool != nullptr) wl_shm_pool_destroy(slot.pool);
  slot = RingSlot{};
}

// Clearing the pointer matters: the frame handlers compare against s.frame, and callers test it
// for null to decide whether drop_in_flight is needed.
void destroy_frame_in_flight(State& s) {
  if (s.frame != nullptr) {
    ext_image_copy_capture_frame_v1_destroy(s.frame);
    s.frame = nullptr;
  }
}

// Logs a ring that was just built and tells the owner what the session now captures, when
// that differs from what it was last told.
void announce_ring(State& s, std::string_view kind, std::uint32_t w, std::uint32_t h, std::uint32_t fourcc,
                   std::uint64_t modifier) {
  // This line is logged on every build, even when the report below is skipped.
  log_thread.info("capture ring allocated", kv("w", w), kv("h", h), kv("kind", kind), kv("fourcc", fourcc_text(fourcc)),
                  kv("modifier", modifier_text(modifier)), kv("buffers", s.ring.size()));
  // Comparing with the last announcement keeps a rebuild silent when it lands on the same size,
  // fourcc and modifier, for example a new format list whose choice did not change. allocate_ring
  // clears `announced` on a zero size, so the same size is announced again afterwards.
  const CaptureEvent::SessionReady ready{w, h, fourcc, modifier};
  if (s.announced == ready) return;
  s.announced = ready;
  s.report(CaptureEvent{ready});
}

// ---- session events (screen) -------------------------------------------------------

void on_buffer_size(void* data, ext_image_copy_capture_session_v1* /*session*/, std::uint32_t w,
                    std::uint32_t h) noexcept {
  // Only the pending set is written. Nothing takes effect until on_done commits it, so a size and
  // the formats sent with it are seen together.
  auto& s = *static_cast<State*>(data);
  log_thread.debug("session event", kv("kind", kind_text(FrameKind::Screen)), kv("event", "buffer_size"));
  s.constraints.pending.width = w;
  s.constraints.pending.height = h;
}

void on_shm_format(void* data, ext_image_copy_capture_session_v1* /*session*/, std::uint32_t format) noexcept {
  auto& s = *static_cast<State*>(data);
  log_thread.debug("session event", kv("kind", kind_text(FrameKind::Screen)), kv("event", "shm_format"));
  // Formats are appended one event at a time. The list is read only after the commit in on_done.
  s.constraints.pending.shm.push_back(format);
}

// The device is not used; dmabuf buffers come from the gbm device held in State.
void on_dmabuf_device(void* /*data*/, ext_image_copy_capture_session_v1* /*session*/, wl_array* /*device*/) noexcept {
  log_thread.debug("session event", kv("kind", kind_text(FrameKind::Screen)), kv("event", "dmabuf_device"));
}

void on_dmabuf_format(void* data, ext_image_copy_capture_session_v1* /*session*/, std::uint32_t format,
                      wl_array* modifiers) noexcept {
  auto& s = *static_cast<State*>(data);
  log_thread.debug("session event", kv("kind", kind_text(FrameKind::Screen)), kv("event", "dmabuf_format"));
  // The wl_array carries the modifier list as raw bytes. parse_modifiers turns that span into
  // modifiers that stay with this format for choose_dmabuf_format.
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(modifiers->data), modifiers->size);
  s.constraints.pending.dmabuf.push_back(DmabufFormat{format, parse_modifiers(bytes)});
}

void on_done(void* data, ext_image_copy_capture_session_v1* /*session*/) noexcept {
  auto& s = *static_cast<State*>(data);
  log_thread.debug("session event", kv("kind", kind_text(FrameKind::Screen)), kv("event", "done"));
  s.constraints.commit();
  // Any change of the set (size, formats, modifiers) rebuilds the ring: a compositor that
  // stopped accepting our buffers at the same size would otherwise refuse every frame.
  if (s.ring.empty() || !s.ring_built_for || *s.ring_built_for != s.constraints.current) {
    // A frame in flight is attached to a buffer of the ring that is about to go, so it is
    // destroyed first and its slot dropped from the book. true is passed here; the owner's Abandon
    // and FallBackToShm commands pass false.
    if (s.frame != nullptr) {
      destroy_frame_in_flight(s);
      s.book.drop_in_flight(true);
    }
    // A failed build is fatal: the error is reported and exit is set, which ends the thread.
    if (auto r = allocate_ring(s); !r) {
      s.report_error(r.error());
      s.exit = true;
      return;
    }
    // New buffers may well be accepted: do not make them wait out an earlier failure.
    s.book.clear_retry_delay();
  }
  // Runs whether or not the ring changed. A request that waited for a size is therefore served as
  // soon as a done event brings one.
  try_capture(s);
}

void on_stopped(void* data, ext_image_copy_capture_session_v1* /*session*/) noexcept {
  auto& s = *static_cast<State*>(data);
  log_thread.debug("session event", kv("kind", kind_text(FrameKind::Screen)), kv("event", "stopped"));
  // The guard makes a second stopped event, or one after a frame already failed with stopped,
  // report nothing.
  if (s.book.stopped()) return;
  s.book.stop();
  s.report(CaptureEvent{CaptureEvent::Stopped{}});
}

// Registered with &s as data in create_screen_session, so every handler casts data back to State.
const ext_image_copy_capture_session_v1_listener kSessionListener = {
    .buffer_size = &on_buffer_size,
    .shm_format = &on_shm_format,
    .dmabuf_device = &on_dmabuf_device,
    .dmabuf_format = &on_dmabuf_format,
    .done = &on_done,
    .stopped = &on_stopped,
};

// ---- frame events (screen) ---------------------------------------------------------

void log_frame_event(const State& s, ext_image_copy_capture_frame_v1* frame, std::string_view event) {
  // Returns early when debug is off, which skips the comparison and the formatting below.
  if (!log_thread.enabled(ovrin::log::Level::Debug)) return;
  // in_flight is only logged while some frame is in flight; with none, the field is left out.
  if (s.frame == nullptr) {
    log_thread.debug("frame event", kv("kind", kind_text(FrameKind::Screen)), kv("event", event));
  } else {
    log_thread.debug("frame event", kv("kind", kind_text(FrameKind::Screen)), kv("event", event),
                     kv("in_flight", frame == s.frame));
  }
}

void on_transform(void* data, ext_image_copy_capture_frame_v1* frame, std::uint32_t transform) noexcept {
  auto& s = *static_cast<State*>(data);
  log_frame_event(s, frame, "transform");
  // Events of a frame that is no longer s.frame are dropped, so a replaced frame cannot touch what
  // is being gathered for the current one.
  if (frame != s.frame) return;
  // try_capture does not reset this, unlike damage and presented_ns. The last value stays until a
  // frame sends a new one.
  s.transform = transform;
}

void on_damage(void* data, ext_image_copy_capture_frame_v1* frame, std::int32_t x, std::int32_t y, std::int32_t w,
               std::int32_t h) noexcept {
  auto& s = *static_cast<State*>(data);
  log_frame_event(s, frame, "damage");
  if (frame != s.frame) return;
  // Rectangles build up until on_ready moves them into the lease.
  s.damage.push_back(DamageRect{x, y, w, h});
}

void on_presentation_time(void* data, ext_image_copy_capture_frame_v1* frame, std::uint32_t sec_hi,
                          std::uint32_t sec_lo, std::uint32_t nsec) noexcept {
  auto& s = *static_cast<State*>(data);
  log_frame_event(s, frame, "presentation_time");
  if (frame != s.frame) return;
  // The protocol splits seconds into high and low 32-bit halves. For example, sec_hi 1 and sec_lo
  // 2 give 4294967298 s, which is then scaled by 1e9 before nsec is added.
  const std::uint64_t sec = (std::uint64_t{sec_hi} << 32) | sec_lo;
  s.presented_ns = sec * 1'000'000'000ULL + nsec;
}

void on_ready(void* data, ext_image_copy_capture_frame_v1* frame) noexcept {
  auto& s = *static_cast<State*>(data);
  log_frame_event(s, frame, "ready");
  if (frame != s.frame) return;
  // The frame object is destroyed before the lease is built; the pixels stay in the ring slot.
  destroy_frame_in_flight(s);
  // complete hands back the slot that was in flight. The sequence is read after it, and the tests
  // expect 1 for the first frame, 2 for the second, and so on.
  const std::size_t slot = s.book.complete();
  FrameLease lease(s.lease_sender, s.ring.at(slot).buffer, std::move(s.damage), s.presented_ns, s.book.sequence(),
                   s.transform);
  // damage was moved into the lease. Clearing it leaves the moved-from vector in a known empty
  // state for the next frame.
  s.damage.clear();
  s.report(CaptureEvent{CaptureEvent::Frame{std::move(lease)}});
  // Asks for the next frame at once; the book decides whether one is wanted and a slot is free.
  try_capture(s);
}

void on_failed(void* data, ext_image_copy_capture_frame_v1* frame, std::uint32_t reason) noexcept {
  auto& s = *static_cast<State*>(data);
  log_frame_event(s, frame, "failed");
  if (frame != s.frame) return;
  destroy_frame_in_flight(s);
  log_thread.warn("capture frame failed", kv("reason", failure_text(reason)));
  // Read before fail, which can mark the book stopped, so Stopped is reported only on the change
  // from running to stopped.
  const bool was_stopped = s.book.stopped();
  // Only the stopped reason is passed as a flag; any other reason counts toward consecutive
  // failures. The tests show retries after three unknown failures, and GiveUp after ten
  // buffer_constraints failures in a row.
  switch (s.book.fail(reason == EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED, Clock::now())) {
    case RingBook::FailOutcome::Stopped:
      if (!was_stopped) s.report(CaptureEvent{CaptureEvent::Stopped{}});
      return;
    case RingBook::FailOutcome::Retry:
      // try_capture may find the book still waiting out the retry delay. In that case it arms the
      // timer for retry_at instead of capturing.
      try_capture(s);
      return;
    case RingBook::FailOutcome::GiveUp:
      // Reads, after Error::capture adds its prefix, "capture: 10 frames failed in a row (last
      // reason: buffer_constraints)" in the persistent refusal test.
      s.report_error(Error::capture(fmt::format("{} frames failed in a row (last reason: {})",
                                                s.book.consecutive_failures(), failure_text(reason))));
      s.exit = true;
      return;
  }
}

// Added to each new frame in try_capture, with &s as data.
const ext_image_copy_capture_frame_v1_listener kFrameListener = {
    .transform = &on_transform,
    .damage = &on_damage,
    .presentation_time = &on_presentation_time,
    .ready = &on_ready,
    .failed = &on_failed,
};

// ---- the ring ----------------------------------------------------------------------

Result<void> build_shm_ring(State& s, std::uint32_t w, std::uint32_t h, const ShmChoice& choice,
                            std::uint64_t generation) {
  // Both this check and the layout check return before destroy_ring, so on these errors the
  // existing ring is left as it was.
  if (s.shm == nullptr) return tl::unexpected(Error::capture("wl_shm is not available"));
  auto layout = shm_layout(w, h);
  if (!layout) return tl::unexpected(layout.error());
  destroy_ring(s);
  // Each slot gets its own memory file, pool and wl_buffer; config.buffers slots make that many
  // files.
  for (std::size_t i = 0; i < s.config.buffers; ++i) {
    auto memfd = create_memory_file("ovrin-capture", layout->size);
    if (!memfd) return tl::unexpected(memfd.error());
    RingSlot slot;
    // The buffer covers the pool from offset 0 with the layout's stride, in the wl_shm format
    // code. The CaptureBuffer records the fourcc of the same choice.
    slot.pool = wl_shm_create_pool(s.shm, memfd->get(), layout->size);
    slot.wl_buf = wl_shm_pool_create_buffer(slot.pool, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                            static_cast<std::int32_t>(layout->stride), choice.wl_format);
    // The duplicate goes to the CaptureBuffer's fd, while the original moves into ShmStorage with
    // its mapping. If duplication fails, the half-made slot is destroyed before the error returns.
    auto dup = duplicate_fd(memfd->get());
    if (!dup) {
      destroy_slot(slot);
      return tl::unexpected(dup.error());
    }
    auto buffer = std::make_shared<CaptureBuffer>();
    buffer->planes = {BufferPlane{0, layout->stride}};
    buffer->modifier = kModInvalid;
    buffer->fd = std::move(*dup);
    buffer->width = w;
    buffer->height = h;
    buffer->fourcc = choice.fourcc;
    // slot and generation let a Release name exactly this buffer. A lease from an older ring
    // carries an older generation and frees nothing in this one.
    buffer->slot = i;
    buffer->generation = generation;
    auto mapping = map_sealed_memory_file(memfd->get());
    buffer->storage = ShmStorage{std::move(*memfd), std::move(mapping)};
    slot.buffer = std::move(buffer);
    s.ring.push_back(std::move(slot));
  }
  // wl_shm has no modifier, so kModInvalid is announced.
  announce_ring(s, "shm", w, h, choice.fourcc, kModInvalid);
  return {};
}

Result<void> build_dmabuf_ring(State& s, std::uint32_t w, std::uint32_t h, const DmabufChoice& choice,
                               std::uint64_t generation) {
  destroy_ring(s);
  // gbm picks a modifier from choice.modifiers for each buffer. The value announced is the one
  // from the last buffer allocated, and it stays invalid only if the loop never runs.
  std::uint64_t modifier = kModInvalid;
  for (std::size_t i = 0; i < s.config.buffers; ++i) {
    auto bo = allocate_gbm_buffer(*s.gbm, w, h, choice.fourcc, choice.modifiers);
    if (!bo) return tl::unexpected(bo.error());
    modifier = bo->modifier;
    zwp_linux_buffer_params_v1* params = zwp_linux_dmabuf_v1_create_params(s.dmabuf_manager);
    for (std::size_t p = 0; p < bo->planes.size(); ++p) {
      // Every plane uses the same fd, and the 64-bit modifier is sent as high and low 32-bit
      // words. For example, 0x0000000100000002 goes as hi 1, lo 2.
      zwp_linux_buffer_params_v1_add(params, bo->fd.get(), static_cast<std::uint32_t>(p), bo->planes[p].offset,
                                     bo->planes[p].stride, static_cast<std::uint32_t>(bo->modifier >> 32),
                                     static_cast<std::uint32_t>(bo->modifier & 0xffffffffu));
    }
    RingSlot slot;
    // create_immed returns the wl_buffer at once without waiting for a created or failed reply, so
    // the params object can be destroyed straight after.
    slot.wl_buf = zwp_linux_buffer_params_v1_create_immed(params, static_cast<std::int32_t>(w),
                                                          static_cast<std::int32_t>(h), choice.fourcc, 0);
    zwp_linux_buffer_params_v1_destroy(params);
    auto buffer = std::make_shared<CaptureBuffer>();
    buffer->planes = bo->planes;
    buffer->modifier = bo->modifier;
    buffer->fd = std::move(bo->fd);
    buffer->width = w;
    buffer->height = h;
    buffer->fourcc = choice.fourcc;
    buffer->slot = i;
    buffer->generation = generation;
    // Besides the bo, the storage keeps its own reference to the gbm device and a mutex of its
    // own.
    buffer->storage = DmabufStorage{s.gbm, std::make_shared<std::mutex>(), std::move(bo->bo)};
    slot.buffer = std::move(buffer);
    s.ring.push_back(std::move(slot));
  }
  announce_ring(s, "dmabuf", w, h, choice.fourcc, modifier);
  return {};
}

// Built fresh on each call. After drop_dmabuf, has_dmabuf is false here, and the shm choice in the
// gbm fallback sees that.
RingPolicy policy_of(const State& s) {
  return RingPolicy{s.config.mode, s.shm != nullptr, s.has_dmabuf(), s.config.prefer_linear, s.config.linear_or_shm};
}

}  // namespace

State::State(CaptureConfig cfg, CaptureCallback cb, CommandSender sender)
    : config(std::move(cfg)), callback(std::move(cb)), lease_sender(std::move(sender)) {
  // The timer's wake-up is a release no slot can match: it frees nothing and makes the
  // thread look for work.
  timer.set_poke(lease_sender, Release{kPokeSlot, 0});
}

// Stops the timer before the globals are destroyed. The ring, frame and sessions are destroyed by
// teardown, not here.
State::~State() {
  timer.stop();
  drop_dmabuf();
  if (source_manager != nullptr) ext_output_image_capture_source_manager_v1_destroy(source_manager);
  if (capture_manager != nullptr) ext_image_copy_capture_manager_v1_destroy(capture_manager);
  if (shm != nullptr) wl_shm_destroy(shm);
}

void State::report_error(Error error) { report(CaptureEvent{CaptureEvent::Error{std::move(error)}}); }

// Clears both halves of the dmabuf context together, so has_dmabuf turns false and later builds
// can only use wl_shm.
void State::drop_dmabuf() {
  if (dmabuf_manager != nullptr) {
    zwp_linux_dmabuf_v1_destroy(dmabuf_manager);
    dmabuf_manager = nullptr;
  }
  gbm.reset();
}

// Leaves the ring empty, which try_capture treats as nothing to capture into.
void destroy_ring(State& s) {
  for (auto& slot : s.ring) destroy_slot(slot);
  s.ring.clear();
}

Result<void> allocate_ring(State& s) {
  const ConstraintSet current = s.constraints.current;
  const std::uint32_t w = current.width;
  const std::uint32_t h = current.height;
  // Recorded even on the zero-size and error paths. on_done still rebuilds while the ring is
  // empty.
  s.ring_built_for = current;
  // An output without a size gets no ring, and the slots, book and last announcement are all
  // cleared. When 0x0 is followed by 320x240, that size is announced again even though it equals
  // the old one.
  if (w == 0 || h == 0) {
    destroy_ring(s);
    s.book.clear();
    s.announced.reset();
    log_thread.debug("output has no size yet; waiting before allocating the ring");
    return {};
  }
  // Checked before any buffer is made. For example, a limit of 600 a side and 200000 pixels
  // rejects 640x480 on both counts.
  if (auto r = check_capture_limit(w, h, s.config.limit); !r) return r;
  // Buffers of the new ring carry a generation one past the book's; the tests expect exactly
  // previous + 1.
  const std::uint64_t generation = s.book.generation() + 1;

  // The book is rebuilt for the new slot count only after a successful build; on an error it is
  // left as it was.
  auto finish = [&](Result<void> r) -> Result<void> {
    if (!r) return r;
    s.book.rebuild(s.ring.size());
    return {};
  };

  // wl_shm is tried first. dmabuf is reached only when the policy yields no shm format.
  if (auto shm = choose_shm_format(current, policy_of(s))) return finish(build_shm_ring(s, w, h, *shm, generation));
  if (!s.has_dmabuf()) {
    return tl::unexpected(Error::capture(fmt::format("no usable wl_shm format offered (got {})", hex_list(current.shm))));
  }
  auto choice = choose_dmabuf_format(current, s.config.prefer_linear);
  if (!choice) {
    return tl::unexpected(
        Error::capture(fmt::format("no usable dmabuf format offered (got {})", hex_list(current.dmabuf))));
  }
  auto built = build_dmabuf_ring(s, w, h, *choice, generation);
  // Only a gbm failure falls back, and only in Auto mode with wl_shm present. Any other error, or
  // Dmabuf mode, returns the build error as it is.
  if (!built && built.error().kind == ErrorKind::Gbm && s.config.mode == CaptureMode::Auto && s.shm != nullptr) {
    log_thread.warn("dmabuf allocation failed; capturing into wl_shm (CPU video pipeline only)",
                    kv("error", built.error().text()));
    // The partly built ring and the dmabuf context are dropped before choosing again, so policy_of
    // now reports no dmabuf.
    destroy_ring(s);
    s.drop_dmabuf();
    auto shm = choose_shm_format(current, policy_of(s));
    // If no shm format fits even then, the original gbm error is returned.
    if (!shm) return built;
    return finish(build_shm_ring(s, w, h, *shm, generation));
  }
  return finish(std::move(built));
}

void try_capture(State& s) {
  // Without a session or a ring, for example at a zero size, a request stays wanted in the book
  // until a later call.
  if (s.session == nullptr || s.ring.empty()) return;
  // The book decides from its state and the current time; no slot means no capture now.
  const auto slot = s.book.begin_capture(Clock::now());
  if (!slot) {
    // The timer is armed only when a frame is wanted, none is in flight and a retry time is set.
    // When every slot is leased instead, the next Release command calls try_capture again.
    if (s.book.wanted() && !s.book.in_flight() && s.book.retry_at()) s.timer.arm(*s.book.retry_at());
    return;
  }
  const CaptureBuffer& buffer = *s.ring[*slot].buffer;
  // The requests go out as create_frame, attach_buffer, damage_buffer, capture, the order the
  // first sim test checks.
  s.frame = ext_image_copy_capture_session_v1_create_frame(s.session);
  ext_image_copy_capture_frame_v1_add_listener(s.frame, &kFrameListener, &s);
  ext_image_copy_capture_frame_v1_attach_buffer(s.frame, s.ring[*slot].wl_buf);
  // The whole buffer is marked damaged, for example 0,0,640,480 on the test output.
  ext_image_copy_capture_frame_v1_damage_buffer(s.frame, 0, 0, static_cast<std::int32_t>(buffer.width),
                                                static_cast<std::int32_t>(buffer.height));
  ext_image_copy_capture_frame_v1_capture(s.frame);
  log_thread.debug("capture requested", kv("slot", *slot));
  // Reset after the requests are queued; this frame's own events only arrive on a later dispatch,
  // so nothing from the previous frame mixes in.
  s.damage.clear();
  s.presented_ns = 0;
}

void create_screen_session(State& s, wl_output* output) {
  s.source = ext_output_image_capture_source_manager_v1_create_source(s.source_manager, output);
  // Options 0: the cursor travels separately and is never painted into frames.
  s.session = ext_image_copy_capture_manager_v1_create_session(s.capture_manager, s.source, 0);
  // The listener keeps &s, so State must stay at one address while the session lives; copying it
  // is deleted.
  ext_image_copy_capture_session_v1_add_listener(s.session, &kSessionListener, &s);
}

// Every command goes through this visit. Afterwards, unless exit was set, cursor_tick may re-arm a
// cursor frame whose wait after a failure is over.
void handle_command(State& s, const Cmd& cmd) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Frame>) {
          // want only marks a request as pending. Two Frame commands while every slot is leased
          // still give one capture.
          s.book.want();
          try_capture(s);
        } else if constexpr (std::is_same_v<C, Abandon>) {
          // Abandon throws away the frame in flight, if any, and asks again at once.
          if (s.frame != nullptr) {
            destroy_frame_in_flight(s);
            s.book.drop_in_flight(false);
          }
          s.book.want();
          try_capture(s);
        } else if constexpr (std::is_same_v<C, FallBackToShm>) {
          // Dmabuf mode forbids the fallback, so the command ends the thread with a refusal.
          if (s.config.mode == CaptureMode::Dmabuf) {
            s.report_error(Error::refused("--capture dmabuf forbids CPU capture fallback"));
            s.exit = true;
            return;
          }
          if (s.frame != nullptr) {
            destroy_frame_in_flight(s);
            s.book.drop_in_flight(false);
          }
          // The mode becomes Shm before the ring is built, so neither the choice nor the Auto gbm
          // fallback can use dmabuf again.
          s.config.mode = CaptureMode::Shm;
          s.drop_dmabuf();
          if (auto r = allocate_ring(s); !r) {
            s.report_error(r.error());
            s.exit = true;
            return;
          }
          // The fallback asks for a frame itself; the owner need not send Frame.
          s.book.want();
          try_capture(s);
        } else if constexpr (std::is_same_v<C, Release>) {
          // A release with an old generation, or the timer's kPokeSlot, frees nothing. try_capture
          // still runs, which is how the timer's poke restarts capturing after a retry wait.
          s.book.release(c.slot, c.generation);
          try_capture(s);
        } else if constexpr (std::is_same_v<C, Stop>) {
          // Stop only sets exit; nothing is destroyed here.
          s.exit = true;
        }
      },
      cmd);
  if (!s.exit) cursor_tick(s);
}

// Order matters: the timer first, then the frame before the ring its buffer belongs to, and the
// session before its source.
void teardown(State& s) {
  s.timer.stop();
  destroy_frame_in_flight(s);
  teardown_cursor(s);
  destroy_ring(s);
  if (s.session != nullptr) {
    ext_image_copy_capture_session_v1_destroy(s.session);
    s.session = nullptr;
  }
  if (s.source != nullptr) {
    ext_image_capture_source_v1_destroy(s.source);
    s.source = nullptr;
  }
}

}  // namespace hypr::capture::thread
