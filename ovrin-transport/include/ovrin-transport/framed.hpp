#pragma once
// Sending and receiving frames.
//
// Per frame on the read side: one receive of the body (`recv_frame`, or the untyped
// `recv_frame_body`), then any number of `read_payload` calls that add up to at most the
// frame's payload length. What the caller leaves unread is discarded by the next receive.
// After any error from a receive the connection must be ended: the reader's position
// in the stream is no longer defined.
//
// Receives may be abandoned part-way by cancellation (a select or a time-out): the bytes
// read so far and a checked header stay in the `FrameReader`, a cancelled receive never
// consumes a body or payload it did not hand out, and the next call continues the same
// frame. A cancelled receive reports an `Io` error for which `is_cancelled()` holds.
//
// On the write side each frame is one send that runs to completion before the next
// begins. A send refused by the limits writes nothing; a send cancelled once it has
// started writing leaves a partial frame behind, so cancel a writer only to end the
// connection.

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>

#include "ovrin-transport/bytes.hpp"
#include "ovrin-transport/error.hpp"
#include "ovrin-transport/frame.hpp"
#include "ovrin-transport/frame_reader.hpp"
#include "ovrin-transport/stream.hpp"

namespace ovrin::transport {

// The payload of a frame: borrowed slices in order, written straight from the caller's
// memory by vectored writes. They must stay valid until the send completes.
using Chunks = std::span<const std::span<const std::uint8_t>>;

// Writes one frame whose body is already encoded. Fails with `BodyTooLarge` or
// `PayloadTooLarge` before writing anything when a limit is exceeded.
[[nodiscard]] asio::awaitable<Result<void>> send_frame_body(WriteHalf& half,
                                                            std::span<const std::uint8_t> body,
                                                            Chunks chunks = {});

// Reads the next frame's header and body and returns the body; its payload stays in the
// stream for `read_payload`.
[[nodiscard]] asio::awaitable<Result<Bytes>> recv_frame_body(FrameReader& reader);

// The next `n` payload bytes of the current frame, as a slice of the receive buffer.
[[nodiscard]] asio::awaitable<Result<Bytes>> read_payload(FrameReader& reader, std::uint32_t n);

// The first `n` bytes of the stream beyond what has been consumed.
[[nodiscard]] asio::awaitable<Result<Bytes>> read_exact_bytes(FrameReader& reader, std::size_t n);

}  // namespace ovrin::transport
