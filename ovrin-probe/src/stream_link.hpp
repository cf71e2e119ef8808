#pragma once
// The client side of a development server's connection, as the stream subcommands use
// it: connect, greet, wait for the stream's shape, make the decoder for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>
#include <ovrin-transport/frame_reader.hpp>
#include <ovrin-transport/framed.hpp>
#include <ovrin-transport/stream.hpp>
#include <ovrin-vk/context.hpp>

#include "bench_stats.hpp"
#include "decoder.hpp"
#include "error.hpp"

namespace ovrin::probe {

// Runs the future `make` returns on a single-threaded runtime of its own until it ends;
// tasks it left running are dropped then.
[[nodiscard]] ProbeResult<void> run_single_threaded(const std::function<asio::awaitable<ProbeResult<void>>()>& make);

struct StreamLink {
  ovrin::transport::FrameReader reader;
  ovrin::transport::WriteHalf writer;
};

// A TCP connection to "host:port" with TCP_NODELAY, split into its halves.
[[nodiscard]] asio::awaitable<ProbeResult<StreamLink>> connect_stream(const std::string& address);

[[nodiscard]] asio::awaitable<ProbeResult<void>> send_client_msg(ovrin::transport::WriteHalf& writer,
                                                                 const ovrin::proto::ClientMsg& message,
                                                                 std::span<const std::uint8_t> payload = {});
[[nodiscard]] asio::awaitable<ProbeResult<ovrin::proto::ServerMsg>> recv_server_msg(
    ovrin::transport::FrameReader& reader);
[[nodiscard]] asio::awaitable<ProbeResult<ovrin::transport::Bytes>> read_payload_bytes(
    ovrin::transport::FrameReader& reader, std::uint32_t n);

// Ends the connection after the run's last message without losing what was sent. A
// connection closed while the server's messages are still unread is reset, and a reset
// throws away what the kernel had not yet passed on (the last keys, the Goodbye): so the
// sending side is shut first, then the server's messages are read and dropped until it
// closes the connection, for at most `limit`.
[[nodiscard]] asio::awaitable<void> close_stream(StreamLink& link,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(5));

// Sends Hello for a window of at most max_width x max_height and returns the HelloAck.
[[nodiscard]] asio::awaitable<ProbeResult<ovrin::proto::ServerMsg::HelloAck>> greet(StreamLink& link,
                                                                                    std::uint32_t max_width,
                                                                                    std::uint32_t max_height);

// The first StreamConfig; a Ping before it is answered with a Pong.
[[nodiscard]] asio::awaitable<ProbeResult<ovrin::proto::ServerMsg::StreamConfig>> await_stream_config(
    StreamLink& link);

[[nodiscard]] StreamShape shape_of(const ovrin::proto::ServerMsg::StreamConfig& config);

// The GPU context the stream decodes with: none on the CPU tier.
[[nodiscard]] ProbeResult<std::optional<ovrin::vk::SharedGpuContext>> stream_gpu_context(
    bool cpu_tier, const std::filesystem::path& render_node);

// A decoder for the shape, on the context's tier.
[[nodiscard]] ProbeResult<ProbeDecoder> stream_decoder(const std::optional<ovrin::vk::SharedGpuContext>& context,
                                                       const StreamShape& shape);

}  // namespace ovrin::probe
