#include "video/frame_step.hpp"

#include <algorithm>
#include <chrono>

#include <ovrin-log/log.hpp>

#include "log_targets.hpp"
#include "overloaded.hpp"
#include "video/reconfigure.hpp"
#include "video/stream_plan.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;
using Micros = std::chrono::duration<double, std::micro>;

constexpr Duration kRefineInterval = std::chrono::milliseconds(200);

struct Encoded {
  std::uint64_t bytes;
};
using EncodeResult = tl::expected<std::optional<Encoded>, Failure>;

Size lease_upright_size(const hypr::capture::FrameLease& lease) {
  return upright_size(lease.buffer().width, lease.buffer().height, lease.transform());
}

Size output_size(const SessionState& state) {
  return Size{state.output.output.width, state.output.output.height};
}

// Link full: bytes are in flight and one more frame of the usual size would pass the cap.
bool link_full(const SessionState& state) {
  return state.tracker.bytes_in_flight() > 0 && !state.tracker.frame_fits(state.controller.slow_start());
}

KeyframeReason keyframe_reason(bool forced, KeyframeReason forced_reason, bool rate_changed, bool refinement) {
  if (forced) return forced_reason;
  if (rate_changed) return KeyframeReason::RateChange;
  if (refinement) return KeyframeReason::Refinement;
  return KeyframeReason::Encoder;
}

EncodeResult encode_captured_frame(SessionState& state, const hypr::capture::FrameLease& lease, bool refinement) {
  const bool force = std::exchange(state.force_keyframe, false);
  const bool rate_changed = std::exchange(state.rate_changed, false);
  const TimePoint t0 = Clock::now();

  auto encoded = state.encoder.encode(lease, state.stream, force);
  if (!encoded) return tl::unexpected(std::move(encoded.error()));

  const double enc_us = Micros(Clock::now() - t0).count();
  const std::uint64_t main_len = encoded->main.size();
  const std::uint64_t aux_len = encoded->aux ? encoded->aux->size() : 0;

  proto::ServerMsg::VideoFrame frame;
  frame.frame_id = state.frame_counter;
  frame.pts_us = unix_time_ms() * 1000;
  frame.keyframe = encoded->keyframe;
  frame.damage.push_back(proto::Rect{0, 0, static_cast<std::int32_t>(state.stream.width),
                                     static_cast<std::int32_t>(state.stream.height)});
  frame.data_len = static_cast<std::uint32_t>(main_len);
  frame.aux_len = static_cast<std::uint32_t>(aux_len);
  log_session.debug("queued frame", kv("frame_id", frame.frame_id), kv("key", frame.keyframe), kv("main", main_len),
                    kv("aux", aux_len), kv("enc_us", static_cast<std::uint64_t>(enc_us)),
                    kv("inflight_bytes", state.tracker.bytes_in_flight()));
  if (frame.keyframe) {
    log_session.debug("keyframe", kv("frame_id", frame.frame_id),
                      kv("reason", keyframe_reason_text(keyframe_reason(force, state.forced_reason, rate_changed,
                                                                        refinement))));
  }

  const TimePoint now = Clock::now();
  const bool app_limited =
      refinement || (!state.held_back && state.tracker.inflight_cap(state.controller.slow_start()) >=
                                             state.tracker.bytes_in_flight() + main_len + aux_len +
                                                 state.tracker.next_frame_bytes());

  std::vector<std::vector<std::uint8_t>> payload;
  payload.push_back(std::move(encoded->main));
  if (encoded->aux) payload.push_back(std::move(*encoded->aux));
  const std::uint64_t frame_id = frame.frame_id;
  push_server_msg(*state.writer, std::move(frame), std::move(payload));

  state.controller.end_idle(now);
  on_frame_sent(state.tracker, state.controller, t0, frame_id, main_len + aux_len, app_limited);

  state.encode_average_us = update_encode_average(state.encode_average_us, enc_us);
  if (auto rate = adapted_frame_rate(state.frame_rate, state.encode_average_us, state.ladder.level())) {
    state.frame_rate = *rate;
    apply_bitrate(state, now);
  }
  state.next_frame_at = std::max(state.next_frame_at, t0) + frame_interval(state.frame_rate);
  state.held_back = false;
  ++state.frame_counter;
  return Encoded{main_len + aux_len};
}

}  // namespace

const char* keyframe_reason_text(KeyframeReason reason) {
  switch (reason) {
    case KeyframeReason::FirstFrame:
      return "first frame";
    case KeyframeReason::Requested:
      return "requested";
    case KeyframeReason::NewStream:
      return "new stream";
    case KeyframeReason::RateChange:
      return "rate change";
    case KeyframeReason::Refinement:
      return "refinement";
    case KeyframeReason::Encoder:
      return "encoder";
  }
  return "encoder";
}

bool may_queue_video(const SessionState& state) {
  return may_queue_frame(writer_queue(*state.writer), state.tracker, state.controller.slow_start());
}

bool may_refine_still(const SessionState& state) {
  if (state.pending || !state.still || state.refine_count >= kMaxRefinements) return false;
  return may_queue_video(state);
}

void apply_bitrate(SessionState& state, TimePoint now) {
  const EncoderRate wanted = state.controller.encoder_rate(state.frame_rate);
  if (wanted.bitrate != state.config.bitrate || wanted.frame_rate != state.config.framerate) state.rate_changed = true;
  state.config.bitrate = wanted.bitrate;
  state.config.framerate = wanted.frame_rate;
  state.config.vbv_ms = wanted.vbv_ms;
  state.encoder.set_rate(wanted.bitrate, wanted.frame_rate, wanted.vbv_ms, now);
}

tl::expected<void, Failure> run_frame_step(SessionState& state, TimePoint now) {
  const bool video_queued = writer_queue(*state.writer).holds_video_frame();

  // Hold-back: a capture waits because the link is full; the rate controller learns it.
  if (state.pending && !state.held_back && !video_queued && link_full(state)) {
    state.controller.mark_blocked();
    state.held_back = true;
  }

  if (!video_queued && !link_full(state) && now >= state.next_frame_at) {
    if (state.pending) {
      auto lease = std::move(*state.pending);
      state.pending.reset();
      if (lease_upright_size(lease) == output_size(state)) {
        auto encoded = encode_captured_frame(state, lease, false);
        if (!encoded) return tl::unexpected(std::move(encoded.error()));
        if (!*encoded) return {};
        state.still = std::move(lease);
        state.refine_count = 0;
        state.next_refine_at = now + kRefineInterval;
      }
    } else if (now >= state.next_refine_at && state.refine_count < kMaxRefinements && state.still) {
      if (lease_upright_size(*state.still) != output_size(state)) {
        state.still.reset();
      } else {
        auto encoded = encode_captured_frame(state, *state.still, true);
        if (!encoded) return tl::unexpected(std::move(encoded.error()));
        if (!*encoded) {
          state.still.reset();
          return {};
        }
        ++state.refine_count;
        state.next_refine_at = now + kRefineInterval;
        const double budget = frame_byte_budget(state.controller.target_bitrate(), state.frame_rate,
                                                stream_count(state.chroma), state.chroma == Chroma::Dual420);
        if (budget > static_cast<double>((*encoded)->bytes)) {
          state.refine_count = kMaxRefinements;
        } else {
          log_session.debug("refined still frame", kv("bytes", (*encoded)->bytes), kv("n", state.refine_count));
        }
      }
    }
  }

  // The capturer lives until the session drops it, after the loop's last frame step.
  if (!state.frame_requested && state.output.capture) {
    (void)state.output.capture->request_frame();
    state.frame_requested = true;
  }
  return {};
}

tl::expected<CaptureOutcome, Failure> handle_capture_item(SessionState& state, CaptureItem item) {
  using Event = hypr::capture::CaptureEvent;
  using Outcome = tl::expected<CaptureOutcome, Failure>;
  return std::visit(
      Overloaded{
          [&](Event::Frame& it) -> Outcome {
            // A mirrored output that changed its mode shows up as frames of another size.
            if (!state.output.output.headless && lease_upright_size(it.lease) != output_size(state)) {
              if (auto followed = follow_mirrored_output(state, lease_upright_size(it.lease)); !followed) {
                return tl::unexpected(std::move(followed.error()));
              }
            }
            state.pending = std::move(it.lease);
            state.frame_requested = false;
            state.held_back = false;
            return CaptureOutcome::GoOn;
          },
          [&](Event::CursorImage& it) -> Outcome {
            ++state.cursor_image_counter;
            proto::ServerMsg::CursorShape shape;
            shape.id = state.cursor_image_counter;
            shape.width = it.width;
            shape.height = it.height;
            shape.hot_x = it.hot_x;
            shape.hot_y = it.hot_y;
            shape.argb_len = static_cast<std::uint32_t>(it.pixels.size());
            std::vector<std::vector<std::uint8_t>> payload;
            payload.push_back(std::move(it.pixels));
            push_server_msg(*state.writer, std::move(shape), std::move(payload));
            return CaptureOutcome::GoOn;
          },
          [&](Event::CursorPosition& it) -> Outcome {
            push_server_msg(*state.writer, proto::ServerMsg::CursorPos{static_cast<double>(it.x),
                                                                       static_cast<double>(it.y),
                                                                       state.cursor_image_counter, it.visible});
            return CaptureOutcome::GoOn;
          },
          [&](Event::Stopped&) -> Outcome {
            log_session.warn("capture stopped");
            return CaptureOutcome::End;
          },
          [&](Event::Error& it) -> Outcome {
            // A capture that fails (lost compositor, ring failure, output past the limit)
            // ends the session as an error, so the client and the exit status say so.
            log_session.error("capture error", kv("error", it.text));
            return tl::unexpected(Failure(it.text).context("capture"));
          },
      },
      item.value);
}

}  // namespace ovrin::server
