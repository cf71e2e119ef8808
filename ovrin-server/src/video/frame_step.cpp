// The frame step: pacing, hold-back, encoding the waiting capture or refining the still
// picture, asking for the next frame; and the capture items.

#include "video/video_stream.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <ovrin-log/log.hpp>
#include <ovrin-trace/stamp.hpp>

#include "log_targets.hpp"
#include "overloaded.hpp"
#include "video/stream_plan.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;
using Micros = std::chrono::duration<double, std::micro>;

constexpr Duration kRefineInterval = std::chrono::milliseconds(200);

Size lease_upright_size(const hypr::capture::FrameLease& lease) {
  return upright_size(lease.buffer().width, lease.buffer().height, lease.transform());
}

}  // namespace

KeyframeReason keyframe_reason(bool forced, KeyframeReason forced_reason, bool rate_changed, bool refinement) {
  if (forced) return forced_reason;
  if (rate_changed) return KeyframeReason::RateChange;
  if (refinement) return KeyframeReason::Refinement;
  return KeyframeReason::Encoder;
}

tl::expected<void, Failure> VideoStream::encode_captured_frame(hypr::capture::FrameLease lease, bool refinement) {
  if (fallback_.needs_cpu_for(lease)) {
    log_session.warn("capture fell back to wl_shm; falling back to the CPU pipeline");
    if (auto switched = switch_to_cpu_pipeline(Clock::now()); !switched) {
      return tl::unexpected(std::move(switched.error()));
    }
  }
  InFlight flight;
  flight.encoder = encoder_.get();
  flight.refinement = refinement;
  flight.forced = std::exchange(force_keyframe_, false);
  flight.forced_reason = forced_reason_;
  flight.rate_changed = std::exchange(rate_changed_, false);
  // A refinement encodes a picture captured long ago: only its step is new.
  flight.presented_ns = refinement ? 0 : lease.presented_ns();
  flight.handed_over_trace_ns = trace::monotonic_ns();
  std::optional<EncoderRate> rate;
  if (std::exchange(rate_waiting_, false)) rate = EncoderRate{config_.bitrate, config_.framerate, config_.vbv_ms};
  auto started = worker_.start(EncodeJob{encoder_, std::move(lease), stream_, flight.forced, rate});
  if (!started) return tl::unexpected(std::move(started.error()));
  in_flight_ = flight;
  return {};
}

tl::expected<void, Failure> VideoStream::finish_encode() {
  auto outcome = worker_.take_outcome();
  const InFlight flight = *std::exchange(in_flight_, std::nullopt);
  if (outcome->read_us) log_session.debug("read the captured frame", kv("read_us", *outcome->read_us));
  if (!outcome->encoded) {
    // After a failure the frame is gone, and so is a refinement's still frame.
    return after_failed_encode(std::move(outcome->encoded.error()));
  }
  fallback_.note_encoded();
  auto lease = std::move(outcome->job.lease);
  const bool same_encoder = outcome->job.encoder == encoder_;
  if (!same_encoder || lease_upright_size(lease) != output_size()) {
    drop_stale_frame(std::move(lease), flight, same_encoder);
  } else if (!flight.refinement) {
    (void)queue_encoded_frame(flight, *outcome);
    still_ = std::move(lease);
    refine_count_ = 0;
    next_refine_at_ = outcome->began + kRefineInterval;
  } else {
    const std::uint64_t bytes = queue_encoded_frame(flight, *outcome);
    ++refine_count_;
    next_refine_at_ = outcome->began + kRefineInterval;
    const double budget = frame_byte_budget(controller_.target_bitrate(), frame_rate_, stream_count(chroma_),
                                            chroma_ == Chroma::Dual420);
    if (budget > static_cast<double>(bytes)) {
      refine_count_ = kMaxRefinements;
    } else {
      log_session.debug("refined still frame", kv("bytes", bytes), kv("n", refine_count_));
    }
    still_ = std::move(lease);
  }
  if (std::exchange(restart_refinement_, false) && !pending_ && still_) {
    refine_count_ = 0;
    next_refine_at_ = Clock::now();
  }
  return {};
}

std::uint64_t VideoStream::queue_encoded_frame(const InFlight& flight, EncodeOutcome& outcome) {
  auto& encoded = *outcome.encoded;
  const TimePoint t0 = outcome.began;
  const double enc_us = Micros(outcome.done - t0).count();
  const std::uint64_t main_len = encoded.main.size();
  const std::uint64_t aux_len = encoded.aux ? encoded.aux->size() : 0;

  proto::ServerMsg::VideoFrame frame;
  frame.frame_id = frame_counter_;
  frame.pts_us = outcome.done_unix_ms * 1000;
  frame.keyframe = encoded.keyframe;
  frame.damage.push_back(proto::Rect{0, 0, static_cast<std::int32_t>(stream_.width),
                                     static_cast<std::int32_t>(stream_.height)});
  frame.data_len = static_cast<std::uint32_t>(main_len);
  frame.aux_len = static_cast<std::uint32_t>(aux_len);
  if (flight.presented_ns != 0) trace::stamp_at(trace::Stage::CaptureReady, frame.frame_id, flight.presented_ns);
  trace::stamp_at(trace::Stage::StepStart, frame.frame_id, flight.handed_over_trace_ns);
  trace::stamp_at(trace::Stage::EncodeDone, frame.frame_id, outcome.done_trace_ns);
  log_session.debug("queued frame", kv("frame_id", frame.frame_id), kv("key", frame.keyframe), kv("main", main_len),
                    kv("aux", aux_len), kv("enc_us", static_cast<std::uint64_t>(enc_us)),
                    kv("inflight_bytes", tracker_.bytes_in_flight()));
  if (frame.keyframe) {
    log_session.debug("keyframe", kv("frame_id", frame.frame_id),
                      kv("reason", keyframe_reason_text(keyframe_reason(flight.forced, flight.forced_reason,
                                                                        flight.rate_changed, flight.refinement))));
  }

  const TimePoint now = Clock::now();
  const bool app_limited =
      flight.refinement || (!held_back_ && tracker_.inflight_cap(controller_.slow_start()) >=
                                                  tracker_.bytes_in_flight() + main_len + aux_len +
                                                      tracker_.next_frame_bytes());

  std::vector<std::vector<std::uint8_t>> payload;
  payload.push_back(std::move(encoded.main));
  if (encoded.aux) payload.push_back(std::move(*encoded.aux));
  const std::uint64_t frame_id = frame.frame_id;
  push_server_msg(links_.writer, std::move(frame), std::move(payload));

  controller_.end_idle(now);
  on_frame_sent(tracker_, controller_, t0, frame_id, main_len + aux_len, app_limited);

  encode_average_us_ = update_encode_average(encode_average_us_, enc_us);
  if (auto rate = adapted_frame_rate(frame_rate_, encode_average_us_, ladder_.level())) {
    frame_rate_ = *rate;
    apply_bitrate();
  }
  next_frame_at_ = std::max(next_frame_at_, t0) + frame_interval(frame_rate_);
  held_back_ = false;
  ++frame_counter_;
  return main_len + aux_len;
}

void VideoStream::drop_stale_frame(hypr::capture::FrameLease lease, const InFlight& flight, bool same_encoder) {
  log_session.debug("dropped a frame made for the previous stream", kv("frame_id", frame_counter_));
  // The encoder went on from a picture the client never gets: its next one must not
  // refer to it. A new encoder starts with a keyframe anyway.
  if (same_encoder && !force_keyframe_) force_keyframe(KeyframeReason::NewStream);
  // The picture is still the output's newest, unless the output changed its size: the new
  // stream shows it.
  if (lease_upright_size(lease) != output_size()) return;
  if (flight.refinement) {
    still_ = std::move(lease);
  } else if (!pending_) {
    pending_ = std::move(lease);
  }
}

tl::expected<void, Failure> VideoStream::after_failed_encode(Failure failure) {
  if (!fallback_.falls_back_after_failure()) return tl::unexpected(std::move(failure));
  log_session.warn("the first GPU encode failed; falling back to the CPU pipeline",
                   kv("error", failure.full_text()));
  if (auto switched = switch_to_cpu_pipeline(Clock::now()); !switched) {
    return tl::unexpected(std::move(switched.error()));
  }
  // Capture moves to wl_shm; the dmabufs of the old ring still on their way are dropped.
  fallback_.drop_stale_dmabufs();
  pending_.reset();
  still_.reset();
  refine_count_ = kMaxRefinements;
  force_keyframe(KeyframeReason::NewStream);
  encode_average_us_ = 0.0;
  if (auto moved = capture_ ? capture_->fall_back_to_shm() : hypr::capture::Result<void>{}; !moved) {
    return tl::unexpected(Failure::caused_by(moved.error()).context("move capture to wl_shm"));
  }
  frame_requested_ = true;
  return {};
}

void VideoStream::apply_bitrate() {
  const EncoderRate wanted = controller_.encoder_rate(frame_rate_);
  if (wanted.bitrate != config_.bitrate || wanted.frame_rate != config_.framerate) rate_changed_ = true;
  config_.bitrate = wanted.bitrate;
  config_.framerate = wanted.frame_rate;
  config_.vbv_ms = wanted.vbv_ms;
  // Handed over with the next frame, on the encoder's thread: a CPU encoder rebuilt for a
  // new rate does not hold up the session, and one busy with a frame is left alone.
  rate_waiting_ = true;
}

tl::expected<void, Failure> VideoStream::run_frame_step(TimePoint now) {
  if (encoded()) {
    if (auto finished = finish_encode(); !finished) return finished;
  }
  // A frame with the encoder counts as queued: it will be once it is made.
  const bool video_queued = encoding() || writer_queue(links_.writer).holds_video_frame();

  // Hold-back: a capture waits because the link is full; the rate controller learns it.
  if (pending_ && !held_back_ && !video_queued && link_full()) {
    controller_.mark_blocked();
    held_back_ = true;
  }

  if (!video_queued && !link_full() && now >= next_frame_at_) {
    if (pending_) {
      auto lease = std::move(*pending_);
      pending_.reset();
      if (lease_upright_size(lease) == output_size()) {
        // The picture on its way supersedes the still one, which nothing refines any more.
        still_.reset();
        if (auto started = encode_captured_frame(std::move(lease), false); !started) return started;
      }
    } else if (now >= next_refine_at_ && refine_count_ < kMaxRefinements && still_) {
      auto still = std::move(*still_);
      still_.reset();
      if (lease_upright_size(still) == output_size()) {
        if (auto started = encode_captured_frame(std::move(still), true); !started) return started;
      }
    }
  }

  // The capture after the one handed to the encoder is asked for at once, so the two
  // overlap; one more while that capture waits for the encoder would only replace it, at
  // the cost of a copy of the whole output. The capturer lives until the session drops
  // it, after the loop's last frame step.
  const bool waits_for_encoder = encoding() && pending_;
  if (!frame_requested_ && !waits_for_encoder && capture_) {
    (void)capture_->request_frame();
    frame_requested_ = true;
  }
  return {};
}

tl::expected<CaptureOutcome, Failure> VideoStream::handle_capture_item(CaptureItem item) {
  using Event = hypr::capture::CaptureEvent;
  using Outcome = tl::expected<CaptureOutcome, Failure>;
  return std::visit(
      Overloaded{
          // Each frame carries its own size and format, which is all the stream follows.
          [&](Event::SessionReady&) -> Outcome { return CaptureOutcome::GoOn; },
          [&](Event::Frame& it) -> Outcome {
            if (fallback_.drops(it.lease)) return CaptureOutcome::GoOn;
            // A mirrored output that changed its mode shows up as frames of another size.
            if (!links_.output.headless && lease_upright_size(it.lease) != output_size()) {
              if (auto followed = follow_mirrored_output(lease_upright_size(it.lease)); !followed) {
                return tl::unexpected(std::move(followed.error()));
              }
            }
            pending_ = std::move(it.lease);
            frame_requested_ = false;
            held_back_ = false;
            return CaptureOutcome::GoOn;
          },
          [&](Event::CursorImage& it) -> Outcome {
            ++cursor_image_counter_;
            proto::ServerMsg::CursorShape shape;
            shape.id = cursor_image_counter_;
            shape.width = it.width;
            shape.height = it.height;
            shape.hot_x = it.hot_x;
            shape.hot_y = it.hot_y;
            shape.argb_len = static_cast<std::uint32_t>(it.pixels.size());
            std::vector<std::vector<std::uint8_t>> payload;
            payload.push_back(std::move(it.pixels));
            push_server_msg(links_.writer, std::move(shape), std::move(payload));
            return CaptureOutcome::GoOn;
          },
          [&](Event::CursorPosition& it) -> Outcome {
            push_server_msg(links_.writer, proto::ServerMsg::CursorPos{static_cast<double>(it.x),
                                                                       static_cast<double>(it.y),
                                                                       cursor_image_counter_, it.visible});
            return CaptureOutcome::GoOn;
          },
          [&](Event::Stopped&) -> Outcome {
            log_session.warn("capture stopped");
            return CaptureOutcome::End;
          },
          [&](Event::Error& it) -> Outcome {
            // A capture that fails (lost compositor, ring failure, output past the limit)
            // ends the session as an error, so the client and the exit status say so.
            log_session.error("capture error", kv("error", it.text()));
            return tl::unexpected(Failure::caused_by(std::move(it.error)).context("capture"));
          },
      },
      item.value);
}

}  // namespace ovrin::server
