/*
 * Implements the client side of a stream connection with asio coroutines. connect_stream resolves
 * and dials host:port, turns on TCP_NODELAY and splits the socket into the FrameReader and
 * WriteHalf kept in a StreamLink. greet and await_stream_config then use send_client_msg and
 * recv_server_msg on that link in a fixed order: Hello, then HelloAck, then messages up to the
 * first StreamConfig, with any Ping before it answered. shape_of, stream_gpu_context and
 * stream_decoder turn that config into a decoder on the GPU or CPU tier. close_stream half-closes
 * the writer and drains the reader, and run_single_threaded drives a coroutine to its end on an
 * io_context of its own.
 */
#include "stream_link.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <asio/connect.hpp>
#include <ovrin-proto/protocol.hpp>
#include <ovrin-transport/address.hpp>
#include <ovrin-transport/messages.hpp>
#include <ovrin-transport/select.hpp>

#include "gpu.hpp"
#include "message_text.hpp"

namespace ovrin::probe {
namespace {

namespace proto = ovrin::proto;
namespace transport = ovrin::transport;
using proto::ClientMsg;
using proto::ServerMsg;

// numeric_service makes the resolver take the port string as a number, not a service name to look
// up. async_connect tries each resolved endpoint in turn and throws std::system_error when none
// connects; connect_stream catches that error.
asio::awaitable<asio::ip::tcp::socket> dial(const transport::HostPort& address) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                   asio::ip::tcp::resolver::numeric_service, asio::use_awaitable);
  asio::ip::tcp::socket socket(executor);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  co_return socket;
}

std::string system_error_text(const std::system_error& e) { return e.code().message(); }

asio::awaitable<void> read_until_closed(transport::ReadHalf& half) {
  // A 64 KiB scratch buffer: what the server sends is read into it and thrown away, since only the
  // end of the stream matters here.
  std::vector<std::uint8_t> dropped(64 * 1024);
  for (;;) {
    auto [error, n] = co_await half.stream().async_read_some(asio::buffer(dropped),
                                                             asio::experimental::as_tuple(asio::use_awaitable));
    // With as_tuple, errors arrive as values rather than exceptions, so any error ends the drain,
    // including end of file when the server closes.
    if (error) co_return;
  }
}

}  // namespace

ProbeResult<void> run_single_threaded(const std::function<asio::awaitable<ProbeResult<void>>()>& make) {
  // A concurrency hint of 1, because the loop runs only on the calling thread inside run().
  asio::io_context io(1);
  std::optional<ProbeResult<void>> result;
  // The handler gets either an exception_ptr or the coroutine's result. An escaped std::exception
  // becomes a ProbeResult failure that carries its what() text.
  asio::co_spawn(io, make(), [&](std::exception_ptr error, ProbeResult<void> outcome) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        outcome = fail(std::string(e.what()));
      }
    }
    result = std::move(outcome);
    // Stopping at once means other coroutines spawned on io cannot keep run() going. They are
    // destroyed along with io.
    io.stop();
  });
  io.run();
  // result is empty only if run() returned without the completion handler having been called.
  return result ? std::move(*result) : fail(std::string("the stream run did not finish"));
}

asio::awaitable<ProbeResult<StreamLink>> connect_stream(const std::string& address) {
  const auto host_port = transport::split_host_port(address, transport::AddressUse::Connect);
  if (!host_port) co_return fail(host_port.error());
  // dial can only be awaited inside the try, so the socket is kept in an optional. failure keeps
  // the system error text for the context message below.
  std::optional<asio::ip::tcp::socket> socket;
  std::string failure;
  try {
    socket.emplace(co_await dial(*host_port));
  } catch (const std::system_error& e) {
    failure = system_error_text(e);
  }
  if (!socket) co_return tl::unexpected(ProbeError(failure).context(fmt::format("connect {}", address)));
  std::error_code ec;
  // Nagle's algorithm is turned off, so small frames such as Pong go out without waiting to be
  // coalesced with later data.
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return fail(ec.message());
  auto halves = transport::split_tcp(std::move(*socket));
  if (!halves) co_return fail(halves.error());
  co_return StreamLink{transport::FrameReader(std::move(halves->read)), std::move(halves->write)};
}

asio::awaitable<void> close_stream(StreamLink& link, std::chrono::milliseconds limit) {
  // The write half's stream is a variant. Each alternative's native_handle gives the socket
  // descriptor used for the SHUT_WR half-close.
  const int fd = std::visit([](auto& stream) { return stream.native_handle(); }, link.writer.stream());
  ::shutdown(fd, SHUT_WR);
  // select ends with whichever finishes first: the drain reaching end of stream, or the timer
  // after limit. The result is discarded because closing has nothing to report.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await transport::select(read_until_closed(link.reader.half()),
                                   timer.async_wait(asio::experimental::deferred));
}

asio::awaitable<ProbeResult<void>> send_client_msg(transport::WriteHalf& writer, const ClientMsg& message,
                                                   std::span<const std::uint8_t> payload) {
  // One chunk wraps the payload. An empty payload sends the frame with an empty Chunks, not with a
  // zero-length chunk.
  const std::array<std::span<const std::uint8_t>, 1> chunks{payload};
  auto sent = co_await transport::send_frame(writer, message,
                                             payload.empty() ? transport::Chunks{} : transport::Chunks(chunks));
  if (!sent) co_return fail(sent.error());
  co_return ProbeResult<void>();
}

asio::awaitable<ProbeResult<ServerMsg>> recv_server_msg(transport::FrameReader& reader) {
  auto message = co_await transport::recv_frame<ServerMsg>(reader);
  if (!message) co_return fail(message.error());
  co_return std::move(*message);
}

// Reads exactly n payload bytes from the reader and maps a transport error into a ProbeResult
// failure.
asio::awaitable<ProbeResult<transport::Bytes>> read_payload_bytes(transport::FrameReader& reader, std::uint32_t n) {
  auto bytes = co_await transport::read_payload(reader, n);
  if (!bytes) co_return fail(bytes.error());
  co_return std::move(*bytes);
}

// The Hello offers H.264 only and both 4:2:0 chroma modes, with Dual420 first. It also carries the
// protocol's supported feature set and a fixed version of 1.
asio::awaitable<ProbeResult<ServerMsg::HelloAck>> greet(StreamLink& link, std::uint32_t max_width,
                                                        std::uint32_t max_height) {
  ClientMsg::Hello hello;
  hello.version = 1;
  hello.caps.codecs = {proto::VideoCodec::H264};
  hello.caps.chroma = {proto::ChromaMode::Dual420, proto::ChromaMode::Single420};
  hello.caps.features = proto::supported_features();
  hello.caps.max_width = max_width;
  hello.caps.max_height = max_height;
  if (auto sent = co_await send_client_msg(link.writer, hello); !sent) co_return tl::unexpected(sent.error());
  auto reply = co_await recv_server_msg(link.reader);
  if (!reply) co_return tl::unexpected(reply.error());
  // Any reply other than HelloAck fails here, a Ping included; await_stream_config handles Pings
  // differently.
  if (auto* ack = std::get_if<ServerMsg::HelloAck>(&*reply)) co_return std::move(*ack);
  co_return fail(fmt::format("expected HelloAck, got {}", server_msg_text(*reply)));
}

asio::awaitable<ProbeResult<ServerMsg::StreamConfig>> await_stream_config(StreamLink& link) {
  while (true) {
    auto message = co_await recv_server_msg(link.reader);
    if (!message) co_return tl::unexpected(message.error());
    if (auto* config = std::get_if<ServerMsg::StreamConfig>(&*message)) co_return std::move(*config);
    // Pings may come before the config. Each one is answered with a Pong that echoes its t, and
    // the loop keeps waiting.
    if (auto* ping = std::get_if<ServerMsg::Ping>(&*message)) {
      auto sent = co_await send_client_msg(link.writer, ClientMsg::Pong{ping->t});
      if (!sent) co_return tl::unexpected(sent.error());
      continue;
    }
    // Any other message type before the StreamConfig ends the wait with an error that names the
    // message.
    co_return fail(fmt::format("expected StreamConfig, got {}", server_msg_text(*message)));
  }
}

StreamShape shape_of(const ServerMsg::StreamConfig& config) { return {config.width, config.height, config.chroma}; }

ProbeResult<std::optional<ovrin::vk::SharedGpuContext>> stream_gpu_context(bool cpu_tier,
                                                                           const std::filesystem::path& render_node) {
  // The CPU tier yields an empty optional, and stream_decoder takes that as the choice of the CPU
  // decoder.
  if (cpu_tier) return std::optional<ovrin::vk::SharedGpuContext>();
  auto context = open_gpu_context(render_node);
  if (!context) return tl::unexpected(context.error());
  return std::optional<ovrin::vk::SharedGpuContext>(std::move(*context));
}

ProbeResult<ProbeDecoder> stream_decoder(const std::optional<ovrin::vk::SharedGpuContext>& context,
                                         const StreamShape& shape) {
  // Every mode other than Single420 is decoded as dual; for example, Dual420 gives dual = true.
  const bool dual = shape.chroma != proto::ChromaMode::Single420;
  if (context) return new_probe_gpu_decoder(*context, dual, shape.width, shape.height);
  return new_probe_decoder(dual, shape.width, shape.height);
}

}  // namespace ovrin::probe
