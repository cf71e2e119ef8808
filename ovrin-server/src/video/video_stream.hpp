#pragma once
// The session's video: the encoder and the tier it runs on, rate control (controller,
// delivery tracker, quality ladder), the sizes (output, view, stream, encoder limit), the
// capture thread with the frames it lent (the pending one and the still one kept for
// refinement), and the pacing of the frame step. The session's loop drives it through
// the calls below; it reaches the client only through the writer's queue.
//
// Lives on the session's thread; the capture thread only sends items to the loop.

#include <cstdint>
#include <memory>
#include <optional>

#include <hypr-capture/capture.hpp>
#include <hypr-capture/event.hpp>
#include <hypr-capture/lease.hpp>
#include <hypr-ipc/instance.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-video/video_encoder.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "input/input_service.hpp"
#include "session/messages.hpp"
#include "session/service.hpp"
#include "session/session_options.hpp"
#include "session/writer.hpp"
#include "video/encode_pipeline.hpp"
#include "video/ladder.hpp"
#include "video/rate.hpp"
#include "video/stream_size.hpp"

namespace ovrin::server {

// What the capture thread's callback hands to the session.
using CaptureItem = hypr::capture::CaptureEvent;

// Why a frame went out as a keyframe, logged at debug with each one.
enum class KeyframeReason { FirstFrame, Requested, NewStream, RateChange, Refinement, Encoder };
[[nodiscard]] const char* keyframe_reason_text(KeyframeReason reason);

enum class CaptureOutcome { GoOn, End };
enum class Reconfigured { Accepted, Rejected };

// What the stream works with and does not own; all of it outlives the stream.
struct VideoLinks {
  WriterShared& writer;
  ServedOutput& output;
  InputService& input;
  const hypr::ipc::HyprInstance& instance;
  const proto::ClientCaps& caps;
};

class VideoStream final : public SessionService,
                          public Takes<proto::ClientMsg::FrameAck, proto::ClientMsg::RequestKeyframe,
                                       proto::ClientMsg::Pong> {
 public:
  VideoStream(EncodePipeline pipeline, VideoLinks links);

  // Starts the capture thread on the served output; `forward` runs on that thread for
  // each item and must only hand it over.
  [[nodiscard]] tl::expected<void, Failure> start_capture(const SessionOptions& options,
                                                          hypr::capture::CaptureCallback forward);
  // Asks for the first frame; pacing and refinement start at `now`.
  void request_first_frame(TimePoint now);

  // ---- the loop's calls ----
  // Encodes and queues what is due. An error ends the session.
  [[nodiscard]] tl::expected<void, Failure> run_frame_step(TimePoint now);
  [[nodiscard]] tl::expected<CaptureOutcome, Failure> handle_capture_item(CaptureItem item);
  // When a refinement of the still picture is due; none while it may not run.
  [[nodiscard]] std::optional<TimePoint> refine_due() const;
  // When the pending capture is due; none without one or while the writer admits no frame.
  [[nodiscard]] std::optional<TimePoint> frame_due() const;
  // Whether a video frame has been queued yet.
  [[nodiscard]] bool started() const { return frame_counter_ > 0; }
  // Captures anew with the whole output as damage.
  void recapture();
  // One write of the writer task took `elapsed`.
  void note_write(Duration elapsed);

  // ---- changing the stream ----
  // The view size the client last asked for (even sides, clamped); a mirrored output that
  // changes its mode is fitted into it again.
  void remember_window(Size window) { window_ = window; }
  // Fits a mirrored output into the client's window (never enlarging it) and announces the
  // stream when it changed.
  void fit_view_to_window(Size window, TimePoint now);
  // Rebuilds the encoder for the current view at ladder `level` when size or chroma
  // change, else only hands it the new rate. Rejected: the encoder refused the new stream
  // and the old one goes on unchanged.
  [[nodiscard]] Reconfigured reconfigure_stream(std::uint32_t level, TimePoint now);
  // A headless output took a new size: the view becomes `view` and the stream is rebuilt
  // for it at the current level. Rejected: the encoder refused, and the view stays.
  [[nodiscard]] Reconfigured show_view(Size view, TimePoint now);
  [[nodiscard]] Size encoder_limit() const { return encoder_limit_; }
  // Leaves the running tier for the CPU tier: a CPU encoder for the current view at the
  // current level and rate, a keyframe, and the stream announced.
  [[nodiscard]] tl::expected<void, Failure> switch_to_cpu_pipeline(TimePoint now);
  // The StreamConfig of the current stream and level; send_stream_config() queues it.
  [[nodiscard]] proto::ServerMsg stream_config() const;
  void send_stream_config();

  // ---- as a service ----
  DispatchOutcome take(proto::ClientMsg::FrameAck& msg) override;
  DispatchOutcome take(proto::ClientMsg::RequestKeyframe& msg) override;
  DispatchOutcome take(proto::ClientMsg::Pong& msg) override;
  // Capture: the capture thread is joined. Stream: the encoder and the frames go.
  void stop(StopStage stage, hypr::wl::Deadline deadline) override;

 private:
  struct Encoded {
    std::uint64_t bytes;
  };
  using EncodeResult = tl::expected<std::optional<Encoded>, Failure>;

  [[nodiscard]] EncodeResult encode_captured_frame(const hypr::capture::FrameLease& lease, bool refinement);
  [[nodiscard]] tl::expected<CaptureOutcome, Failure> take_frame(hypr::capture::FrameLease lease);
  [[nodiscard]] tl::expected<void, Failure> follow_mirrored_output(Size upright);
  void apply_bitrate(TimePoint now);
  void step_ladder(TimePoint now);
  void force_keyframe(KeyframeReason reason);
  [[nodiscard]] bool link_full() const;
  [[nodiscard]] bool may_queue_video() const;
  [[nodiscard]] bool may_refine_still() const;
  [[nodiscard]] bool client_takes_single() const;
  [[nodiscard]] Size output_size() const { return Size{links_.output.width, links_.output.height}; }

  VideoLinks links_;
  std::optional<hypr::capture::CaptureHandle> capture_;

  // The encoder and what it was built for.
  std::unique_ptr<video::VideoEncoder> encoder_;
  proto::VideoTier tier_;
  video::EncoderConfig config_;
  Chroma chroma_ = Chroma::Single420;
  Chroma chroma_chosen_ = Chroma::Single420;

  // Rate control.
  RateController controller_;
  DeliveryTracker tracker_;
  QualityLadder ladder_;
  std::uint32_t frame_rate_ = 30;
  double encode_average_us_ = 0.0;

  // Sizes.
  Size stream_;
  Size view_;
  Size encoder_limit_;
  std::optional<Size> window_;  // the view size the client last asked for

  // Frames and pacing.
  std::uint64_t frame_counter_ = 0;
  std::optional<hypr::capture::FrameLease> pending_;
  std::optional<hypr::capture::FrameLease> still_;
  TimePoint next_frame_at_;
  TimePoint next_refine_at_;
  std::uint32_t refine_count_ = kMaxRefinements;  // none due before the first frame
  bool force_keyframe_ = true;
  // Why the next keyframe is forced, and whether the encoder was given a new rate since
  // the last frame (the CPU tier starts new instances, which open with a keyframe).
  KeyframeReason forced_reason_ = KeyframeReason::FirstFrame;
  bool rate_changed_ = false;
  bool frame_requested_ = true;
  bool held_back_ = false;
  std::uint32_t cursor_image_counter_ = 0;
};

}  // namespace ovrin::server
