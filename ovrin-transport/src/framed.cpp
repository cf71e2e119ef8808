// Every coroutine of the framed transport lives in this one file: each translation unit
// that instantiates asio coroutines costs many seconds of compile time.

#include "ovrin-transport/framed.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ovrin-proto/cbor.hpp>

#include "log_targets.hpp"
#include "ovrin-transport/messages.hpp"

namespace ovrin::transport {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Largest read of the skipping step: big enough to drop a discarded payload quickly,
// small enough not to commit much memory to bytes nobody wants.
constexpr std::size_t MAX_SKIP_READ = 1 << 20;

TransportError cancelled_error() {
  return TransportError::io(std::make_error_code(std::errc::operation_canceled));
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// asio throws when a cancelled coroutine starts another operation; the transport reports
// errors as values, so that exception becomes the cancelled error here.
template <class T>
asio::awaitable<Result<T>> guarded(asio::awaitable<Result<T>> inner) {
  try {
    co_return co_await std::move(inner);
  } catch (const std::system_error& e) {
    co_return tl::unexpected(TransportError::io(e.code()));
  }
}

TransportError read_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return TransportError::closed();
  return TransportError::io(ec);
}

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One read made at once when the budget allows and the kernel is ready; nothing
// (and no error) when it would have to wait, so the caller goes through the event loop.
template <class Stream, class Buffers, class Op>
std::optional<std::tuple<std::error_code, std::size_t>> try_direct(Stream& stream, DirectBudget& budget,
                                                                    const Buffers& buffers, Op op) {
  if (!budget.take()) return std::nullopt;
  std::error_code ec;
  if (!stream.non_blocking()) {
    stream.non_blocking(true, ec);
    if (ec) return std::nullopt;
  }
  const std::size_t n = op(stream, buffers, ec);
  if (would_block(ec)) return std::nullopt;
  return std::tuple{ec, n};
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(ReadHalf& half, asio::mutable_buffer buffer) {
  auto& stream = half.stream();
  const auto direct = try_direct(stream, half.direct_budget(), buffer,
                                 [](auto& s, const auto& b, std::error_code& ec) { return s.read_some(b, ec); });
  if (direct) co_return *direct;
  co_return co_await stream.async_read_some(buffer, use_tuple);
}

// One read from the stream into at least `min` bytes of spare room.
asio::awaitable<Result<void>> read_once(FrameReader& reader, std::size_t min) {
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return tl::unexpected(cancelled_error());
  // Reading far beyond what is needed would leave the start of the next large payload at
  // the end of the block, to be moved before it can grow; a little surplus saves reads
  // of small frames.
  auto spare = reader.reserve(min);
  spare = spare.first(std::min(spare.size(), std::max(min, 2 * FrameReader::MIN_READ)));
  auto [ec, n] = co_await read_some(reader.half(), asio::buffer(spare.data(), spare.size()));
  // The bytes are kept even when the read also reports an error.
  reader.commit(n);
  if (ec) co_return tl::unexpected(read_error(ec));
  if (n == 0) co_return tl::unexpected(TransportError::closed());
  co_return Result<void>{};
}

// Reads until at least `n` bytes are buffered.
asio::awaitable<Result<void>> fill(FrameReader& reader, std::size_t n) {
  while (reader.buffered() < n) {
    auto r = co_await read_once(reader, std::max(FrameReader::MIN_READ, n - reader.buffered()));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

// Writes go through the event loop: a write that fails at once (a peer that reset the
// connection) must not overtake the read that tells the session the peer has gone.
template <class Stream>
asio::awaitable<std::tuple<std::error_code, std::size_t>> write_some(Stream& stream,
                                                                      std::span<const asio::const_buffer> pieces) {
  co_return co_await stream.async_write_some(pieces, use_tuple);
}

asio::awaitable<Result<void>> send_frame_body_impl(WriteHalf& half, std::span<const std::uint8_t> body,
                                                   Chunks chunks) {
  if (body.size() > MAX_BODY_LEN) co_return tl::unexpected(TransportError::body_too_large(cap_u32(body.size())));
  std::uint64_t payload_len = 0;
  for (const auto& chunk : chunks) {
    if (chunk.size() > MAX_PAYLOAD_READ) {
      co_return tl::unexpected(TransportError::payload_too_large(cap_u32(chunk.size())));
    }
    payload_len += chunk.size();
  }
  if (payload_len > MAX_PAYLOAD_LEN) co_return tl::unexpected(TransportError::payload_too_large(cap_u32(payload_len)));

  const auto header = FrameHeader{static_cast<std::uint32_t>(body.size()), static_cast<std::uint32_t>(payload_len)}
                          .to_bytes();
  // The pieces reference the caller's memory; nothing of the payload is copied.
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(2 + chunks.size());
  pieces.emplace_back(header.data(), header.size());
  pieces.emplace_back(body.data(), body.size());
  for (const auto& chunk : chunks) {
    if (!chunk.empty()) pieces.emplace_back(chunk.data(), chunk.size());
  }

  std::size_t first = 0;  // first piece not completely written
  while (first < pieces.size()) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return tl::unexpected(cancelled_error());
    std::span<const asio::const_buffer> rest(pieces.data() + first, pieces.size() - first);
    auto [ec, n] = co_await std::visit([&](auto& stream) { return write_some(stream, rest); }, half.stream());
    if (ec) co_return tl::unexpected(TransportError::io(ec));
    if (n == 0) co_return tl::unexpected(TransportError::closed());
    while (n > 0) {
      const std::size_t here = std::min(n, pieces[first].size());
      pieces[first] += here;
      n -= here;
      if (pieces[first].size() == 0) ++first;
    }
    while (first < pieces.size() && pieces[first].size() == 0) ++first;
  }
  // Descriptors and sockets have no user-space buffer: a completed write is flushed.
  co_return Result<void>{};
}

asio::awaitable<Result<Bytes>> read_exact_impl(FrameReader& reader, std::size_t n) {
  if (auto r = co_await fill(reader, n); !r) co_return tl::unexpected(r.error());
  // A read that completed after the caller gave up hands nothing out: the bytes stay
  // buffered for the next call.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return tl::unexpected(cancelled_error());
  co_return reader.take(n);
}

asio::awaitable<Result<Bytes>> recv_frame_body_impl(FrameReader& reader) {
  reader.skip += reader.payload_left;
  reader.payload_left = 0;
  while (reader.skip > 0) {
    if (reader.buffered() == 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(reader.skip, MAX_SKIP_READ));
      if (auto r = co_await read_once(reader, std::max(FrameReader::MIN_READ, want)); !r) {
        co_return tl::unexpected(r.error());
      }
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(reader.skip, reader.buffered()));
    reader.discard(n);
    reader.skip -= n;
  }

  if (!reader.header_pending) {
    if (auto r = co_await fill(reader, FRAME_HEADER_LEN); !r) co_return tl::unexpected(r.error());
    const auto header = FrameHeader::from_bytes(reader.peek().data());
    reader.discard(FRAME_HEADER_LEN);
    if (header.body_len > MAX_BODY_LEN) co_return tl::unexpected(TransportError::body_too_large(header.body_len));
    if (header.payload_len > MAX_PAYLOAD_LEN) {
      co_return tl::unexpected(TransportError::payload_too_large(header.payload_len));
    }
    reader.pending_header = header;
    reader.header_pending = true;
  }

  const auto header = reader.pending_header;
  auto body = co_await read_exact_impl(reader, header.body_len);
  if (!body) co_return body;
  reader.header_pending = false;
  reader.payload_left = header.payload_len;
  co_return body;
}

asio::awaitable<Result<Bytes>> read_payload_impl(FrameReader& reader, std::uint32_t n) {
  if (n > MAX_PAYLOAD_READ) co_return tl::unexpected(TransportError::payload_too_large(n));
  if (n > reader.payload_left) co_return tl::unexpected(TransportError::payload_overrun(n, reader.payload_left));
  if (n == 0) co_return Bytes{};
  auto bytes = co_await read_exact_impl(reader, n);
  if (!bytes) co_return bytes;
  reader.payload_left -= n;
  co_return bytes;
}

asio::awaitable<Result<void>> send_owned_body_impl(WriteHalf& half, std::vector<std::uint8_t> body, Chunks chunks) {
  co_return co_await send_frame_body_impl(half, body, chunks);
}

proto::DecodeResult<proto::ServerMsg> decode_msg(std::span<const std::uint8_t> body, const proto::ServerMsg*) {
  return proto::decode_server_msg(body);
}

proto::DecodeResult<proto::ClientMsg> decode_msg(std::span<const std::uint8_t> body, const proto::ClientMsg*) {
  return proto::decode_client_msg(body);
}

template <class Msg>
asio::awaitable<Result<Msg>> recv_frame_impl(FrameReader& reader) {
  for (;;) {
    auto body = co_await recv_frame_body_impl(reader);
    if (!body) co_return tl::unexpected(body.error());
    auto msg = decode_msg(*body, static_cast<const Msg*>(nullptr));
    if (msg) co_return std::move(*msg);
    if (!is_unknown_message(*body, msg.error())) co_return tl::unexpected(TransportError::decode(msg.error()));
    // The frame's payload is still unread; the next round discards it.
    log_transport.debug("skipping a message this build does not know", ovrin::log::kv("error", msg.error().text()));
  }
}

}  // namespace

bool is_unknown_message(std::span<const std::uint8_t> body, const proto::DecodeError& error) {
  if (error.kind != proto::DecodeErrorKind::UnknownVariant || !error.position) return false;
  proto::CborReader reader(body);
  if (!reader.read_array_header()) return false;
  return reader.position() == *error.position;
}

asio::awaitable<Result<void>> send_frame(WriteHalf& half, const proto::ServerMsg& msg, Chunks chunks) {
  std::vector<std::uint8_t> body;
  proto::encode_server_msg(msg, body);
  return guarded(send_owned_body_impl(half, std::move(body), chunks));
}

asio::awaitable<Result<void>> send_frame(WriteHalf& half, const proto::ClientMsg& msg, Chunks chunks) {
  std::vector<std::uint8_t> body;
  proto::encode_client_msg(msg, body);
  return guarded(send_owned_body_impl(half, std::move(body), chunks));
}

asio::awaitable<Result<void>> send_message(WriteHalf& half, const proto::ServerMsg& msg) {
  return send_frame(half, msg, {});
}

asio::awaitable<Result<void>> send_message(WriteHalf& half, const proto::ClientMsg& msg) {
  return send_frame(half, msg, {});
}

template <class Msg>
asio::awaitable<Result<Msg>> recv_frame(FrameReader& reader) {
  return guarded(recv_frame_impl<Msg>(reader));
}

template asio::awaitable<Result<proto::ServerMsg>> recv_frame<proto::ServerMsg>(FrameReader&);
template asio::awaitable<Result<proto::ClientMsg>> recv_frame<proto::ClientMsg>(FrameReader&);

asio::awaitable<Result<void>> send_frame_body(WriteHalf& half, std::span<const std::uint8_t> body, Chunks chunks) {
  return guarded(send_frame_body_impl(half, body, chunks));
}

asio::awaitable<Result<Bytes>> read_exact_bytes(FrameReader& reader, std::size_t n) {
  return guarded(read_exact_impl(reader, n));
}

asio::awaitable<Result<Bytes>> recv_frame_body(FrameReader& reader) { return guarded(recv_frame_body_impl(reader)); }

asio::awaitable<Result<Bytes>> read_payload(FrameReader& reader, std::uint32_t n) {
  return guarded(read_payload_impl(reader, n));
}

}  // namespace ovrin::transport
