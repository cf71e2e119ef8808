#pragma once
// What a serve loop reads from, cut into chunks of at most MAX_CHUNK_LEN bytes: an
// opened local file, or a stream of byte buffers produced by whoever reads the local
// data.

#include <memory>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>
#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-async/background.hpp>
#include <ovrin-async/bounded.hpp>
#include <ovrin-transport/bytes.hpp>
#include <tl/expected.hpp>

#include "ovrin-clipboard/transfer_error.hpp"

namespace ovrin::clipboard {

// A stream's items; the stream ends when every sender is gone.
using StreamItem = tl::expected<transport::Bytes, IoError>;

struct ChunkSource {
  // A file opened for reading; it is read on the blocking pool, one chunk ahead.
  struct Reader {
    explicit Reader(fd::UniqueFd file_) : file(std::make_shared<fd::UniqueFd>(std::move(file_))) {}

    std::shared_ptr<fd::UniqueFd> file;
    async::Background<tl::expected<std::optional<transport::Bytes>, IoError>> ahead;
  };
  using Stream = async::BoundedReceiver<StreamItem>;

  explicit ChunkSource(Reader reader) : inner(std::move(reader)) {}
  explicit ChunkSource(Stream stream) : inner(std::move(stream)) {}

  std::optional<transport::Bytes> pending;  // the tail of a buffer longer than one chunk
  std::variant<Reader, Stream> inner;
};

// The next chunk of 1 to MAX_CHUNK_LEN bytes, nothing at the end of the data, or the
// source's error. Chunks of a `Reader` are full but for the last.
[[nodiscard]] asio::awaitable<tl::expected<std::optional<transport::Bytes>, IoError>> next_chunk(ChunkSource& source);

}  // namespace ovrin::clipboard
