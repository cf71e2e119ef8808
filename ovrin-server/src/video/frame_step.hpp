#pragma once
// The session's video engine between loop turns: the frame step (pacing, hold-back,
// encoding the waiting capture or refining the still picture, asking for the next
// frame), the capture-item handler and the rate application to the encoder.

#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/session_state.hpp"

namespace ovrin::server {

// Encodes and queues what is due. An error ends the session.
[[nodiscard]] tl::expected<void, Failure> run_frame_step(SessionState& state, TimePoint now);

enum class CaptureOutcome { GoOn, End };
[[nodiscard]] tl::expected<CaptureOutcome, Failure> handle_capture_item(SessionState& state, CaptureItem item);

// Hands the controller's target and the session's frame rate to the encoder.
void apply_bitrate(SessionState& state, TimePoint now);

// Whether a refinement pass of the held still picture may run now (besides its timer).
[[nodiscard]] bool may_refine_still(const SessionState& state);
// Whether the encode step may queue another VideoFrame now.
[[nodiscard]] bool may_queue_video(const SessionState& state);

}  // namespace ovrin::server
