#pragma once
// The pipes of the clipboard: a selection's owner writes into one the bridge reads, and
// a pasting application reads one the bridge writes. Both are driven by the runtime; a
// peer that closes its end early is an error value (EPIPE), never a signal.

#include <cstddef>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-async/bounded.hpp>
#include <ovrin-transport/bytes.hpp>
#include <ovrin-clipboard/chunk_source.hpp>
#include <ovrin-clipboard/transfer_error.hpp>
#include <tl/expected.hpp>

namespace ovrin::server {

// A pipe's write end for the runtime; refused (with the reason) when `fd` is no pipe.
[[nodiscard]] tl::expected<asio::posix::stream_descriptor, clipboard::IoError> pipe_writer(
    const asio::any_io_executor& executor, fd::UniqueFd fd);

[[nodiscard]] asio::awaitable<tl::expected<void, clipboard::IoError>> write_all(
    asio::posix::stream_descriptor& pipe, transport::Bytes bytes);

// Writes every received chunk into `pipe` until the senders are gone. On a write failure
// the channel is closed (so the producer stops) and the failure returned.
[[nodiscard]] asio::awaitable<tl::expected<void, clipboard::IoError>> drain_into_pipe(
    async::BoundedReceiver<transport::Bytes> chunks, asio::posix::stream_descriptor& pipe);

// A serve loop's source reading `fd` (a pipe) as the runtime sees data.
[[nodiscard]] clipboard::ChunkSource pipe_source(const asio::any_io_executor& executor,
                                                 fd::UniqueFd fd);

// The whole of `pipe` when it ends with at most `limit` bytes; nothing on a read error
// or when it holds more.
[[nodiscard]] asio::awaitable<std::optional<std::string>> read_whole_pipe(
    asio::posix::stream_descriptor& pipe, std::size_t limit);

}  // namespace ovrin::server
