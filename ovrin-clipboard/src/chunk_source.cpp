/*
 * Turns a chunk source into a sequence of chunks of at most MAX_CHUNK_LEN bytes each, where an
 * empty optional means the source has ended. A file reader is read on the blocking pool, and the
 * next chunk is read while the current one travels. A stream's items may be of any length: empty
 * ones are skipped, and longer ones are cut. The unsent rest of a cut item is kept in `pending`
 * and is always returned before the source is read again.
 */
#include "ovrin-clipboard/chunk_source.hpp"

#include <cerrno>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <ovrin-async/blocking.hpp>

#include "ovrin-clipboard/window.hpp"

namespace ovrin::clipboard {
namespace {

using Chunk = tl::expected<std::optional<transport::Bytes>, IoError>;

// Returns at most MAX_CHUNK_LEN bytes and parks the rest in `pending`. For example, 600000 bytes
// gives 262144 now and leaves 337856, which is cut again on the next call into 262144 and 75712.
transport::Bytes split_off(std::optional<transport::Bytes>& pending, transport::Bytes bytes) {
  if (bytes.size() <= MAX_CHUNK_LEN) return bytes;
  pending = bytes.slice(MAX_CHUNK_LEN, bytes.size() - MAX_CHUNK_LEN);
  return bytes.slice(0, MAX_CHUNK_LEN);
}

// Fills a fresh buffer of one chunk, or up to the end of the file.
Chunk read_chunk(const fd::UniqueFd& file) {
  // The shared buffer becomes the owner of the returned Bytes, so each chunk gets a fresh
  // allocation.
  std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[MAX_CHUNK_LEN]);
  std::size_t filled = 0;
  while (filled < MAX_CHUNK_LEN) {
    const ssize_t n = ::read(file.get(), buffer.get() + filled, MAX_CHUNK_LEN - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError{std::error_code(errno, std::generic_category()), {}});
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Zero bytes before end of file is the end of the source, not an empty chunk.
  if (filled == 0) return std::optional<transport::Bytes>();
  const auto* data = buffer.get();
  return std::optional<transport::Bytes>(transport::Bytes(std::move(buffer), data, filled));
}

}  // namespace

asio::awaitable<Chunk> next_chunk(ChunkSource& source) {
  if (source.pending) {
    auto rest = std::move(*source.pending);
    source.pending.reset();
    co_return std::optional<transport::Bytes>(split_off(source.pending, std::move(rest)));
  }
  if (auto* reader = std::get_if<ChunkSource::Reader>(&source.inner)) {
    const auto executor = co_await asio::this_coro::executor;
    const auto read = [file = reader->file] { return read_chunk(*file); };
    // A read is started here only when none is running and no result is waiting, for example on
    // the first call.
    if (!reader->ahead.running() && !reader->ahead.has_result()) reader->ahead.start(executor, read);
    auto collected = co_await reader->ahead.collect();
    auto chunk = std::move(collected).value();
    // The next chunk is read while this one travels.
    if (chunk && *chunk) reader->ahead.start(executor, read);
    co_return chunk;
  }
  auto& stream = std::get<ChunkSource::Stream>(source.inner);
  for (;;) {
    auto item = co_await stream.recv();
    if (!item) co_return std::optional<transport::Bytes>();
    if (!*item) co_return tl::unexpected(std::move(item->error()));
    if ((*item)->empty()) continue;
    co_return std::optional<transport::Bytes>(split_off(source.pending, std::move(**item)));
  }
}

}  // namespace ovrin::clipboard
