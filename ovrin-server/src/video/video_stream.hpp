#pragma once
// The session's video: the encoder and the tier it runs on, rate control (controller,
// delivery tracker, quality ladder), the sizes (output, view, stream, encoder limit), the
// capture thread with the frames it lent (the pending one and the still one kept for
// refinement), and the pacing of the frame step. The session's loop drives it through
// the calls below; it reaches the client only through the writer's queue.
//
// Lives on the session's thread; the capture thread only sends items to the loop. The
// encoder runs on a thread of its own (encode_worker.hpp), one frame at a time: the frame
// step hands it the frame, with a new rate when there is one, and asks for the next
// capture at once; a later frame step queues what it made. Whatever changes the stream
// meanwhile (a new rate, a new encoder, a keyframe request) takes effect for the next
// frame; a frame whose stream was replaced while it encoded is not sent, and its picture
// goes to the new stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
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
#include "video/encode_worker.hpp"
#include "video/ladder.hpp"
#include "video/rate.hpp"
#include "video/stream_size.hpp"
#include "video/tier_fallback.hpp"

namespace ovrin::server {

// What the capture thread's callback hands to the session.
using CaptureItem = hypr::capture::CaptureEvent;

// Why a frame went out as a keyframe, logged at debug with each one.
enum class KeyframeReason { FirstFrame, Requested, NewStream, RateChange, Refinement, Encoder };
[[nodiscard]] const char* keyframe_reason_text(KeyframeReason reason);
// Why a frame the encoder made a keyframe was one: a forced keyframe keeps the reason it
// was forced for; else a rate change (new encoder instances open with one), a refinement
// pass, or the encoder's own choice.
[[nodiscard]] KeyframeReason keyframe_reason(bool forced, KeyframeReason forced_reason, bool rate_changed,
                                             bool refinement);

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
  // Takes over a capture thread started for the served output.
  void attach_capture(hypr::capture::CaptureHandle capture) { capture_ = std::move(capture); }
  // Asks for the first frame; pacing and refinement start at `now`.
  void request_first_frame(TimePoint now);

  // ---- the loop's calls ----
  // Queues the frame the encoder has made, hands it the capture or refinement that is due
  // and asks for the next capture. An error ends the session.
  [[nodiscard]] tl::expected<void, Failure> run_frame_step(TimePoint now);
  // Whether a frame is with the encoder (while it is, no other frame is due).
  [[nodiscard]] bool encoding() const { return in_flight_.has_value(); }
  // Whether the encoder has made the frame it was given: the next frame step queues it.
  [[nodiscard]] bool encoded() { return worker_.done(); }
  // Completes once encoded() may hold; cancel-safe, for the loop's select.
  asio::awaitable<void> encoded_ready() { return worker_.outcome_ready(); }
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
  // What the loop keeps of the frame with the encoder.
  struct InFlight {
    const StreamEncoder* encoder = nullptr;  // the encoder it was handed to
    bool refinement = false;
    // The keyframe it was asked for and why, and whether a new rate came before it.
    bool forced = false;
    KeyframeReason forced_reason = KeyframeReason::Encoder;
    bool rate_changed = false;
    std::uint64_t handed_over_trace_ns = 0;
    std::uint64_t presented_ns = 0;  // the capture's presentation time; 0 for a refinement
  };

  // Hands `lease` to the encoder; a refinement re-encodes the still frame.
  [[nodiscard]] tl::expected<void, Failure> encode_captured_frame(hypr::capture::FrameLease lease, bool refinement);
  // The frame the encoder returned: queued, and its picture kept as the still frame; or
  // dropped when its stream was replaced meanwhile.
  [[nodiscard]] tl::expected<void, Failure> finish_encode();
  // Queues the VideoFrame and does the rate and pacing bookkeeping; its size in bytes.
  std::uint64_t queue_encoded_frame(const InFlight& flight, EncodeOutcome& outcome);
  // A frame made for a stream replaced while it encoded is not sent.
  void drop_stale_frame(hypr::capture::FrameLease lease, const InFlight& flight, bool same_encoder);
  // A failed encode ends the session, unless it is the first one on the GPU: then the
  // stream moves to the CPU tier and capture to wl_shm, and the frame is not encoded.
  [[nodiscard]] tl::expected<void, Failure> after_failed_encode(Failure failure);
  [[nodiscard]] tl::expected<CaptureOutcome, Failure> take_frame(hypr::capture::FrameLease lease);
  [[nodiscard]] tl::expected<void, Failure> follow_mirrored_output(Size upright);
  // Records the rate for the controller's target and the frame rate; the encoder takes it
  // with its next frame.
  void apply_bitrate();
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
  // Shared with the frame in flight; none once the stream has stopped.
  std::shared_ptr<StreamEncoder> encoder_;
  EncodeWorker worker_;
  std::optional<InFlight> in_flight_;
  // A rate the encoder has not taken yet: it goes with the next frame.
  bool rate_waiting_ = false;
  TierFallback fallback_;
  CpuEncoderOpener open_cpu_;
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
  // A keyframe request while a frame was with the encoder restarts the still frame's
  // refinement once that frame is back.
  bool restart_refinement_ = false;
  std::uint32_t cursor_image_counter_ = 0;
};

}  // namespace ovrin::server
