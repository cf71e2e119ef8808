#pragma once
// The working state of one streaming session.
// Everything here lives on the session's thread; the capture thread only sends items.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <hypr-capture/capture.hpp>
#include <hypr-capture/event.hpp>
#include <hypr-capture/lease.hpp>
#include <hypr-input/input_thread.hpp>
#include <hypr-ipc/instance.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <ovrin-server-desktop/headless_output.hpp>
#include <ovrin-video/video_encoder.hpp>

#include "failure.hpp"
#include "video/ladder.hpp"
#include "session/messages.hpp"
#include "video/rate.hpp"
#include "video/stream_size.hpp"
#include "session/writer.hpp"

namespace ovrin::server {

// Why a frame went out as a keyframe, logged at debug with each one.
enum class KeyframeReason { FirstFrame, Requested, NewStream, RateChange, Refinement, Encoder };
[[nodiscard]] const char* keyframe_reason_text(KeyframeReason reason);

// What the capture thread's callback hands to the session.
using CaptureItem = hypr::capture::CaptureEvent;

// The output a session serves with the threads that use it. Members are released in
// reverse order: capture stops first, then input, then the output itself goes.
struct OutputRecord {
  std::unique_ptr<HeadlessOutput> headless;  // a private output made for this session
  ServedOutput output;
  std::optional<hypr::input::InputHandle> input;
  std::optional<hypr::capture::CaptureHandle> capture;
};

struct SessionState {
  SessionState(std::unique_ptr<video::VideoEncoder> encoder_, proto::VideoTier tier_, RateController controller_)
      : encoder(std::move(encoder_)), tier(tier_), controller(std::move(controller_)) {}

  hypr::ipc::HyprInstance instance;
  proto::ClientCaps caps;
  OutputRecord output;

  // The encode pipeline.
  std::unique_ptr<video::VideoEncoder> encoder;
  proto::VideoTier tier;
  RateController controller;
  DeliveryTracker tracker;
  QualityLadder ladder;
  Size stream;
  Size view;
  Size encoder_limit;
  std::optional<Size> window;  // the view size the client last asked for
  video::EncoderConfig config;
  Chroma chroma = Chroma::Single420;
  Chroma chroma_chosen = Chroma::Single420;
  std::uint32_t frame_rate = 30;
  std::uint32_t fps_cap = 30;

  std::shared_ptr<WriterShared> writer;

  // The frame step's state.
  std::uint64_t frame_counter = 0;
  std::optional<hypr::capture::FrameLease> pending;
  std::optional<hypr::capture::FrameLease> still;
  TimePoint next_frame_at;
  TimePoint next_refine_at;
  std::uint32_t refine_count = kMaxRefinements;  // none due before the first frame
  bool force_keyframe = true;
  // Why the next keyframe is forced, and whether the encoder was given a new rate since
  // the last frame (the CPU tier starts new instances, which open with a keyframe).
  KeyframeReason forced_reason = KeyframeReason::FirstFrame;
  bool rate_changed = false;
  bool frame_requested = true;
  bool held_back = false;
  double encode_average_us = 0.0;
  std::uint32_t cursor_image_counter = 0;

  TimePoint first_frame_deadline;
  bool recaptured = false;
};

}  // namespace ovrin::server
