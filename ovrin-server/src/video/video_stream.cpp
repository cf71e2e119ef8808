#include "video/video_stream.hpp"

#include <algorithm>

#include <ovrin-log/log.hpp>

#include "log_targets.hpp"
#include "video/stream_plan.hpp"

namespace ovrin::server {

using ovrin::log::kv;
using proto::ClientMsg;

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

VideoStream::VideoStream(EncodePipeline pipeline, VideoLinks links)
    : links_(links),
      encoder_(std::make_shared<StreamEncoder>(std::move(pipeline.encoder))),
      fallback_(std::move(pipeline.gpu)),
      open_cpu_(std::move(pipeline.open_cpu)),
      config_(pipeline.config),
      chroma_(pipeline.chroma),
      chroma_chosen_(pipeline.chroma),
      controller_(std::move(pipeline.controller)),
      stream_(pipeline.stream),
      view_(pipeline.stream),
      encoder_limit_(pipeline.encoder_limit) {}

tl::expected<void, Failure> VideoStream::start_capture(const SessionOptions& options,
                                                       hypr::capture::CaptureCallback forward) {
  const ServedOutput& output = links_.output;
  hypr::capture::CaptureConfig config;
  config.output = output.name;
  config.render_node = options.render_node.string();
  config.target = options.target;
  config.buffers = 4;
  config.prefer_linear = true;
  // The CPU tier reads every frame, so it takes wl_shm where no linear dmabuf exists; the
  // GPU tier imports tiled dmabufs as they are.
  config.linear_or_shm = !fallback_.on_gpu();
  config.cursor = true;
  config.mode = options.capture;
  if (output.headless) config.limit = hypr::capture::CaptureLimit{8294400, 4096};
  auto handle = hypr::capture::start_capture(std::move(config), std::move(forward));
  if (!handle) return tl::unexpected(Failure::caused_by(handle.error()).context("start capture"));
  attach_capture(std::move(*handle));
  return {};
}

void VideoStream::request_first_frame(TimePoint now) {
  if (capture_) (void)capture_->request_frame();
  next_frame_at_ = now;
  next_refine_at_ = now;
}

std::optional<TimePoint> VideoStream::refine_due() const {
  if (!may_refine_still()) return std::nullopt;
  return std::max(next_frame_at_, next_refine_at_);
}

std::optional<TimePoint> VideoStream::frame_due() const {
  if (!pending_ || !may_queue_video()) return std::nullopt;
  return next_frame_at_;
}

void VideoStream::recapture() {
  if (capture_) (void)capture_->abandon_frame();
}

void VideoStream::note_write(Duration elapsed) {
  if (elapsed > frame_interval(frame_rate_)) controller_.mark_slow_write();
}

// A frame with the encoder counts as a queued one: it will be once it is made.
bool VideoStream::may_queue_video() const {
  if (encoding()) return false;
  return may_queue_frame(writer_queue(links_.writer), tracker_, controller_.slow_start());
}

bool VideoStream::may_refine_still() const {
  if (pending_ || !still_ || refine_count_ >= kMaxRefinements) return false;
  return may_queue_video();
}

// Link full: bytes are in flight and one more frame of the usual size would pass the cap.
bool VideoStream::link_full() const {
  return tracker_.bytes_in_flight() > 0 && !tracker_.frame_fits(controller_.slow_start());
}

bool VideoStream::client_takes_single() const {
  const auto& modes = links_.caps.chroma;
  return std::find(modes.begin(), modes.end(), proto::ChromaMode::Single420) != modes.end();
}

void VideoStream::force_keyframe(KeyframeReason reason) {
  force_keyframe_ = true;
  forced_reason_ = reason;
}

DispatchOutcome VideoStream::take(ClientMsg::FrameAck& msg) {
  const TimePoint now = Clock::now();
  // A frame with the encoder is on its way: the link is not idle.
  const auto reason = handle_frame_ack(tracker_, controller_, now, msg.frame_id, pending_.has_value() || encoding());
  if (reason) {
    const auto rate = tracker_.max_delivery_rate();
    const auto min_rtt = tracker_.min_rtt();
    // rate_mbit and queueing_ms stay empty while there is no sample of them.
    log_session.debug("rate changed", kv("reason", rate_reason_name(*reason)),
                      kv("target", controller_.target_bitrate()), kv("fps_cmd", frame_rate_),
                      kv("rate_mbit", rate ? fmt::format("{:.2f}", *rate / 1e6) : std::string()),
                      kv("queueing_ms", min_rtt ? fmt::format("{:.1f}", *min_rtt) : std::string()),
                      kv("mdev_ms", tracker_.rttvar()), kv("inflight", tracker_.bytes_in_flight()),
                      kv("cap", tracker_.inflight_cap(controller_.slow_start())));
    apply_bitrate();
  }
  step_ladder(now);
  return dispatch_outcome::Continue{};
}

DispatchOutcome VideoStream::take(ClientMsg::RequestKeyframe&) {
  force_keyframe(KeyframeReason::Requested);
  if (encoding()) {
    // As if it came right after that frame: the frame becomes the still one only then.
    restart_refinement_ = true;
  } else if (!pending_ && still_) {
    refine_count_ = 0;
    next_refine_at_ = Clock::now();
  }
  return dispatch_outcome::Continue{};
}

DispatchOutcome VideoStream::take(ClientMsg::Pong& msg) {
  on_pong(tracker_, Clock::now(), unix_time_ms(), msg.t);
  return dispatch_outcome::Continue{};
}

void VideoStream::stop(StopStage stage, hypr::wl::Deadline deadline) {
  switch (stage) {
    case StopStage::Capture:
      // The encoder keeps its own hold on the GPU until the stream stage.
      fallback_.leave_gpu();
      if (capture_) (void)capture_->stop_by(deadline);
      capture_.reset();
      return;
    case StopStage::Stream:
      // A frame still with the encoder is waited for within the encoder's own bound. The
      // leases' release commands find the capture thread gone and are ignored.
      worker_.stop();
      in_flight_.reset();
      pending_.reset();
      still_.reset();
      encoder_.reset();
      return;
    case StopStage::LetGo:
    case StopStage::Input:
    case StopStage::Output:
    case StopStage::Clipboard:
      return;
  }
}

}  // namespace ovrin::server
