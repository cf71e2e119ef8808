/*
 * Asio helpers that join pipe descriptors to the clipboard's chunk channels. pipe_writer accepts
 * only FIFOs; write_all and drain_into_pipe write chunks into a pipe; pipe_source spawns
 * feed_source, which reads 64 KiB chunks into a bounded channel; read_whole_pipe collects text up
 * to a limit. Errors become IoError values in the system category.
 */
#include "pipes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <ovrin-async/local_task.hpp>

namespace ovrin::server {
namespace {

using transport::Bytes;
using clipboard::IoError;

constexpr std::size_t kPipeReadSize = 65536;

// asio reports errno values in its own category; callers compare with std::errc.
IoError io_error(const std::error_code& ec) { return IoError{std::error_code(ec.value(), std::system_category()), {}}; }
constexpr std::size_t kPipeSourceQueue = 4;

// Passes a shared owner of the vector together with its data pointer and size, so the chunk's
// storage stays in that owner.
transport::Bytes bytes_of(std::vector<std::uint8_t> buffer) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(buffer));
  return Bytes(owner, owner->data(), owner->size());
}

// End of file ends the stream by dropping the sender. A read error is sent as one failed item and
// ends the loop. Each read gets a fresh buffer because the last one was moved into a chunk.
asio::awaitable<void> feed_source(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                  async::BoundedSender<clipboard::StreamItem> out) {
  for (;;) {
    std::vector<std::uint8_t> buffer(kPipeReadSize);
    std::error_code ec;
    const std::size_t n = co_await pipe->async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return;
    if (ec) {
      clipboard::StreamItem failed = tl::unexpected(io_error(ec));
      (void)co_await out.send(std::move(failed));
      co_return;
    }
    // Trims the chunk to the bytes read; for example, 1000 bytes read gives a 1000-byte chunk.
    buffer.resize(n);
    clipboard::StreamItem item = bytes_of(std::move(buffer));
    // A failed send means nothing receives any more.
    if (!co_await out.send(std::move(item))) co_return;  // the serve loop ended
  }
}

}  // namespace

// An fstat failure reports errno, and a descriptor that is not a FIFO reports invalid_argument.
tl::expected<asio::posix::stream_descriptor, IoError> pipe_writer(
    const asio::any_io_executor& executor, fd::UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return tl::unexpected(IoError{std::error_code(errno, std::system_category()), {}});
  }
  if (!S_ISFIFO(st.st_mode)) {
    return tl::unexpected(
        IoError{std::make_error_code(std::errc::invalid_argument), "not a pipe"});
  }
  return asio::posix::stream_descriptor(executor, fd.release());
}

// async_write returns only after every byte is written or an error occurs.
asio::awaitable<tl::expected<void, IoError>> write_all(asio::posix::stream_descriptor& pipe,
                                                        Bytes bytes) {
  std::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(io_error(ec));
  co_return tl::expected<void, IoError>{};
}

// On a write error the receiver is closed, so the producer's later sends fail and it stops. The
// end of the channel returns success.
asio::awaitable<tl::expected<void, IoError>> drain_into_pipe(
    async::BoundedReceiver<Bytes> chunks, asio::posix::stream_descriptor& pipe) {
  while (auto chunk = co_await chunks.recv()) {
    auto written = co_await write_all(pipe, std::move(*chunk));
    if (!written) {
      chunks.close();
      co_return written;
    }
  }
  co_return tl::expected<void, IoError>{};
}

// The reading coroutine is spawned detached on the executor, and the returned source receives its
// chunks.
clipboard::ChunkSource pipe_source(const asio::any_io_executor& executor, fd::UniqueFd fd) {
  auto channel = async::make_bounded_channel<clipboard::StreamItem>(executor, kPipeSourceQueue);
  auto pipe = std::make_shared<asio::posix::stream_descriptor>(executor, fd.release());
  (void)async::spawn_local(executor, feed_source(std::move(pipe), std::move(channel.sender)));
  return clipboard::ChunkSource(std::move(channel.receiver));
}

// The limit is checked before appending. With a limit of 100, 90 bytes held and 20 read, it
// returns nothing; a text of exactly the limit is accepted.
asio::awaitable<std::optional<std::string>> read_whole_pipe(asio::posix::stream_descriptor& pipe,
                                                            std::size_t limit) {
  std::string text;
  for (;;) {
    char buffer[16384];
    std::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return text;
    if (ec) co_return std::nullopt;
    if (text.size() + n > limit) co_return std::nullopt;
    text.append(buffer, n);
  }
}

}  // namespace ovrin::server
