#pragma once
// The working state of one streaming session and the items that reach its main loop.
// Everything here lives on the session's thread; the capture thread only sends items.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <hypr-capture/capture.hpp>
#include <hypr-capture/lease.hpp>
#include <hypr-input/input_thread.hpp>
#include <hypr-ipc/instance.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <ovrin-sw/cpu_encoder.hpp>
#include <ovrin-transport/bytes.hpp>
#include <ovrin-transport/error.hpp>

#include "failure.hpp"
#include "ladder.hpp"
#include "messages.hpp"
#include "rate.hpp"
#include "stream_size.hpp"
#include "writer_queue.hpp"

namespace ovrin::server {

// What the capture thread's callback hands to the session.
namespace capture_item {
struct Frame {
  hypr::capture::FrameLease lease;
};
struct CursorImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};
struct CursorPosition {
  double x = 0.0;
  double y = 0.0;
  bool visible = false;
};
struct Stopped {};
struct Failed {
  std::string text;
};
}  // namespace capture_item
using CaptureItem = std::variant<capture_item::Frame, capture_item::CursorImage, capture_item::CursorPosition,
                                 capture_item::Stopped, capture_item::Failed>;

// What the reader task hands to the session.
namespace reader_item {
// Any message but the five clipboard kinds.
struct Message {
  proto::ClientMsg message;
};
// A clipboard message with its payload (the chunk of ClipboardData, else empty).
struct Clipboard {
  proto::ClientMsg message;
  transport::Bytes payload;
};
// The client broke the protocol; the session ends with this error.
struct Broken {
  Failure failure;
};
}  // namespace reader_item
using ReaderItem = std::variant<reader_item::Message, reader_item::Clipboard, reader_item::Broken>;

// The outcome of one write of the writer task: how long it took, or why it failed.
using WriteReport = tl::expected<Duration, transport::TransportError>;

// The queue, wake-up, busy flag and report channel shared by the session and the
// writer task (defined with the writer, which owns the asio parts).
struct WriterShared;

// Appends with the kind's coalescing rule and wakes the writer. Never waits or fails.
void push_server_msg(WriterShared& writer, proto::ServerMsg message,
                     std::vector<std::vector<std::uint8_t>> payload = {});
[[nodiscard]] const WriterQueue& writer_queue(const WriterShared& writer);

// The output a session serves with the threads that use it. Members are released in
// reverse order: capture stops first, then input, then the output itself goes.
struct OutputRecord {
  ServedOutput output;
  std::optional<hypr::input::InputHandle> input;
  std::optional<hypr::capture::CaptureHandle> capture;
};

struct SessionState {
  SessionState(sw::CpuEncoder encoder_, RateController controller_)
      : encoder(std::move(encoder_)), controller(std::move(controller_)) {}

  hypr::ipc::HyprInstance instance;
  proto::ClientCaps caps;
  OutputRecord output;

  // The encode pipeline (CPU tier).
  sw::CpuEncoder encoder;
  RateController controller;
  DeliveryTracker tracker;
  QualityLadder ladder;
  Size stream;
  Size view;
  Size encoder_limit;
  std::optional<Size> window;  // the view size the client last asked for
  sw::EncoderConfig config;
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
  std::uint32_t refine_count = 8;
  bool force_keyframe = true;
  bool frame_requested = true;
  bool held_back = false;
  bool encoded_once = false;
  double encode_average_us = 0.0;
  std::uint32_t cursor_image_counter = 0;

  TimePoint first_frame_deadline;
  bool recaptured = false;
  bool clipboard_events_closed = false;
};

}  // namespace ovrin::server
