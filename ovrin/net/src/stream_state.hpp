#pragma once
// Decisions of the session that need no I/O: the handshake's answers, the cursor shape
// check, the video label and the zoom step. Kept apart from the coroutines so they can
// be tested directly.

#include <cstdint>
#include <optional>
#include <string>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>

#include "ovrin-net/cursor_slot.hpp"
#include "session_error.hpp"

namespace ovrin::net {

// The client's capabilities: one H.264 stream up to 3840x2160; Dual420 only with a GPU.
[[nodiscard]] proto::ClientCaps client_caps(bool gpu);

// What a `HelloAck` tells the session, or the Incompatible error for another version.
struct ServerHello {
  bool headless = false;
  bool lock_state = false;  // the server follows lock state ("lock-state" exactly)
};
[[nodiscard]] tl::expected<ServerHello, SessionError> accept_hello_ack(const proto::ServerMsg::HelloAck& ack);

// "{}→{}": the server's tier ("GPU", "CPU", "?" when it names none) and the client's.
[[nodiscard]] std::string pipeline_label(std::optional<proto::VideoTier> server, bool gpu_decoder);

// A cursor shape is read when 1..1024 on each side with exactly width*height*4 bytes.
[[nodiscard]] bool cursor_shape_well_formed(const proto::ServerMsg::CursorShape& shape);

// The most a clipboard chunk from the server may hold.
inline constexpr std::uint32_t MAX_CHUNK_LEN = 262144;

}  // namespace ovrin::net
