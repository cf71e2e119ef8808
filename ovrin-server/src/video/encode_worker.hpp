#pragma once
// The stream's encoder off the session's thread. A thread of the stream's own
// ("ovrin-encode") encodes one captured frame at a time and hands the outcome back
// through a channel the session's loop waits on beside its other sources: while a frame
// encodes, the loop goes on serving the client's input, pings and clipboard, the capture
// thread and the writer.
//
// A job carries everything the encode uses (the encoder, shared; the lease, moved in; a
// new rate for the encoder to take first), so the stream may replace its encoder while a
// frame is in flight, and a thread still encoding when the stream stops finishes on its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <hypr-capture/lease.hpp>
#include <ovrin-thread/bounded_thread.hpp>
#include <ovrin-transport/unbounded.hpp>
#include <ovrin-video/video_encoder.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "numeric.hpp"
#include "video/rate.hpp"
#include "video/stream_encoder.hpp"

namespace ovrin::server {

// How long stopping waits for the frame the encoder is making: plenty for one frame. The
// encoder waits on no compositor, so this is its own bound, not the compositor threads'.
inline constexpr std::chrono::milliseconds kEncoderStopLimit{1000};

struct EncodeJob {
  std::shared_ptr<StreamEncoder> encoder;
  hypr::capture::FrameLease lease;
  video::Size stream;
  bool force_keyframe = false;
  // A new rate, set on the encoder before the frame (a CPU encoder may rebuild for it).
  std::optional<EncoderRate> rate = std::nullopt;
};

struct EncodeOutcome {
  EncodeJob job;  // handed back: the lease lives on as the still frame
  tl::expected<video::EncodedFrame, Failure> encoded = tl::unexpected(Failure("not encoded"));
  // How long getting the captured picture took (the CPU tier, once it had it). The session
  // logs it on its own thread, so its log keeps the order of its steps.
  std::optional<std::uint64_t> read_us = std::nullopt;
  // When the encoder began the frame, once it had taken the job's rate (a CPU encoder
  // rebuilt for it takes long, and that is no encode time), and when it returned, on the
  // monotonic clock, the wall clock (whole milliseconds since the Unix epoch) and the
  // trace's clock.
  TimePoint began{};
  TimePoint done{};
  std::uint64_t done_unix_ms = 0;
  std::uint64_t done_trace_ns = 0;
};

class EncodeWorker {
 public:
  EncodeWorker() = default;
  EncodeWorker(const EncodeWorker&) = delete;
  EncodeWorker& operator=(const EncodeWorker&) = delete;
  // Stops the thread as stop() does.
  ~EncodeWorker();

  // Hands `job` to the thread, started with the first job. One job at a time: the
  // previous one's outcome has been taken. Fails only when no thread can be started.
  [[nodiscard]] tl::expected<void, Failure> start(EncodeJob job);
  // A job was handed over and its outcome not taken yet.
  [[nodiscard]] bool busy() const { return busy_; }
  // Whether the encoder has returned the job in flight (its outcome waits to be taken).
  [[nodiscard]] bool done();
  // The outcome of the job in flight, once done; nothing before.
  [[nodiscard]] std::optional<EncodeOutcome> take_outcome();
  // Completes once done() may hold. Takes nothing, and a cancelled wait returns: a select
  // branch.
  asio::awaitable<void> outcome_ready();

  // Lets the thread end after its frame and waits for it at most kEncoderStopLimit from
  // now, whatever the session's other threads took before; a thread still encoding then is
  // left to end on its own (a warning says so).
  void stop();

 private:
  // What the thread and its owner share; the thread keeps it alive while it runs.
  struct Shared;

  std::shared_ptr<Shared> shared_;
  ovrin::thread::BoundedThread thread_;
  std::optional<transport::UnboundedReceiver<EncodeOutcome>> outcomes_;
  std::optional<EncodeOutcome> done_;
  bool busy_ = false;
};

}  // namespace ovrin::server
