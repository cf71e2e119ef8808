#pragma once
// Changing the running stream: a new view size for the client's window or a mirrored
// output that changed its mode, and the StreamConfig that announces the result.

#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/session_state.hpp"

namespace ovrin::server {

enum class Reconfigured { Accepted, Rejected };

// Rebuilds the encoder for the current view at ladder `level` when size or chroma change,
// else only hands it the new rate. Rejected: the encoder refused the new stream and the
// old one goes on unchanged.
[[nodiscard]] Reconfigured reconfigure_stream(SessionState& state, std::uint32_t level, TimePoint now);

// The quality ladder's step after an acknowledgement: a new level reshapes the stream and
// is announced; a level the encoder refuses is not taken.
void step_ladder(SessionState& state, TimePoint now);

// Queues a StreamConfig for the current stream and level.
void send_stream_config(SessionState& state);

// Fits a mirrored output into the client's window (never enlarging it) and announces the
// stream when it changed.
void fit_view_to_window(SessionState& state, Size window, TimePoint now);

// A Resize from the client. Only mirrored outputs are resized here.
void handle_resize(SessionState& state, std::uint32_t width, std::uint32_t height, float scale);

// A captured frame of another size than the mirrored output: the output changed its mode.
// The output size, pointer extent and stream follow it.
[[nodiscard]] tl::expected<void, Failure> follow_mirrored_output(SessionState& state, Size upright);

}  // namespace ovrin::server
