#pragma once
// A session on a private headless output: the output made for the client at set-up, the
// pointer put in its middle, and the output resized to the client's window.

#include <asio/awaitable.hpp>
#include <hypr-ipc/instance.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-server-desktop/headless_output.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "input/client_input.hpp"
#include "session/messages.hpp"
#include "session/session_state.hpp"
#include "video/stream_size.hpp"

namespace ovrin::server {

// Creates the output on the blocking pool, so the session's thread stays free for the
// shutdown signal while the compositor is asked and waited for.
[[nodiscard]] asio::awaitable<tl::expected<HeadlessOutput, Failure>> create_session_headless_output(
    hypr::ipc::HyprInstance instance, proto::ClientCaps caps);

// What the session announces of a created output.
[[nodiscard]] ServedOutput served_output_of(const HeadlessOutput& output);

// Moves the pointer to the middle of an output of `size` pixels at `scale`.
void centre_pointer(InputThread& input, Size size, float scale);

// A client's Resize on a headless output (already clamped): a new mode when it changes
// the size or the scale by 0.01 or more, waited for until the compositor lists it, then
// the stream, the pointer extent and a StreamConfig follow. A refused mode changes nothing.
[[nodiscard]] asio::awaitable<void> resize_headless_output(SessionState& state, ViewRequest request);

}  // namespace ovrin::server
