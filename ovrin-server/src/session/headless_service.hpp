#pragma once
// A session on a private headless output: the output made for the client at set-up, the
// pointer put in its middle, and the output resized to the client's window.

#include <asio/awaitable.hpp>
#include <hypr-ipc/instance.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-server-desktop/headless_output.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "input/input_service.hpp"
#include "session/messages.hpp"
#include "session/service.hpp"
#include "video/stream_size.hpp"
#include "video/video_stream.hpp"

namespace ovrin::server {

// Creates the output on the blocking pool, so the session's thread stays free for the
// shutdown signal while the compositor is asked and waited for.
[[nodiscard]] asio::awaitable<tl::expected<HeadlessOutput, Failure>> create_session_headless_output(
    hypr::ipc::HyprInstance instance, proto::ClientCaps caps);

// What the session announces of a created output.
[[nodiscard]] ServedOutput served_output_of(const HeadlessOutput& output);

// Moves the pointer to the middle of an output of `size` pixels at `scale`.
void centre_pointer(InputService& input, Size size, float scale);

// The client's Resize on a headless output: a new mode when it changes the size, or the
// scale by 0.01 or more, waited for until the compositor lists it (the loop waits too);
// then the stream, the pointer extent and a StreamConfig follow. A refused mode changes
// nothing.
class HeadlessResize final : public Takes<proto::ClientMsg::Resize> {
 public:
  HeadlessResize(VideoStream& video, ServedOutput& output, InputService& input,
                 const hypr::ipc::HyprInstance& instance, const proto::ClientCaps& caps)
      : video_(video), output_(output), input_(input), instance_(instance), caps_(caps) {}

  DispatchOutcome take(proto::ClientMsg::Resize& msg) override;

 private:
  [[nodiscard]] asio::awaitable<void> resize(ViewRequest request);
  void publish_geometry();

  VideoStream& video_;
  ServedOutput& output_;
  InputService& input_;
  const hypr::ipc::HyprInstance& instance_;
  const proto::ClientCaps& caps_;
};

}  // namespace ovrin::server
