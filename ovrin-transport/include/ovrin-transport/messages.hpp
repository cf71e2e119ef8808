#pragma once
// Framed messages: the codec of ovrin-proto on top of the frame layer (framed.hpp).
//
// A message type that exists in both sets (the clipboard messages) must be wrapped in
// the set it is sent as, e.g. `send_message(half, proto::ServerMsg{proto::ClipboardAck{...}})`.

#include <span>

#include <asio/awaitable.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/decode_error.hpp>
#include <ovrin-proto/server_msg.hpp>

#include "ovrin-transport/framed.hpp"

namespace ovrin::transport {

// Encodes `msg` (at once, so it need not outlive the call) and sends it with `chunks` as
// the payload. The chunks must stay valid until the send completes.
[[nodiscard]] asio::awaitable<Result<void>> send_frame(WriteHalf& half, const proto::ServerMsg& msg, Chunks chunks);
[[nodiscard]] asio::awaitable<Result<void>> send_frame(WriteHalf& half, const proto::ClientMsg& msg, Chunks chunks);

// A frame without payload.
[[nodiscard]] asio::awaitable<Result<void>> send_message(WriteHalf& half, const proto::ServerMsg& msg);
[[nodiscard]] asio::awaitable<Result<void>> send_message(WriteHalf& half, const proto::ClientMsg& msg);

// The next message of the peer's set (`proto::ServerMsg` or `proto::ClientMsg`) that this
// build knows; frames of unknown kinds are skipped with their payloads. The frame's
// payload stays in the stream for `read_payload`.
template <class Msg>
[[nodiscard]] asio::awaitable<Result<Msg>> recv_frame(FrameReader& reader);

extern template asio::awaitable<Result<proto::ServerMsg>> recv_frame<proto::ServerMsg>(FrameReader&);
extern template asio::awaitable<Result<proto::ClientMsg>> recv_frame<proto::ClientMsg>(FrameReader&);

// Whether `error`, produced by decoding `body`, means a message kind this build does not
// know: an unknown variant positioned right after the body's outer array header.
[[nodiscard]] bool is_unknown_message(std::span<const std::uint8_t> body, const proto::DecodeError& error);

}  // namespace ovrin::transport
