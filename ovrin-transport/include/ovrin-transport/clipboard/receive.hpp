#pragma once
// Receiving one transfer into a sink, and fetching an offered file list into a spool
// directory for a local paste.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <ovrin-fd/unique_fd.hpp>
#include <ovrin-proto/wire_types.hpp>
#include <tl/expected.hpp>

#include "ovrin-transport/async_lock.hpp"
#include "ovrin-transport/bounded.hpp"
#include "ovrin-transport/bytes.hpp"
#include "ovrin-transport/clipboard/engine.hpp"
#include "ovrin-transport/clipboard/progress_counter.hpp"
#include "ovrin-transport/clipboard/transfer_error.hpp"

namespace ovrin::transport {

class SpoolDir;

// Most bytes a transfer of a MIME type may carry.
inline constexpr std::uint64_t MAX_MIME_TRANSFER_BYTES = 33554432;

// The consumer's end of received data: one item per chunk.
using ChunkChannel = BoundedSender<Bytes>;

// A file that received chunks are written to, at its current position.
struct FileSink {
  std::shared_ptr<fd::UniqueFd> file;
};
using ReceiveSink = std::variant<FileSink, ChunkChannel>;

// Writes all of `chunk` on the blocking pool; then counts it.
[[nodiscard]] asio::awaitable<tl::expected<void, IoError>> write_received_chunk(const FileSink& sink, Bytes chunk,
                                                                               ProgressCounter counter);
// Hands `chunk` to the consumer, waiting for room; "chunk receiver gone" when it left.
[[nodiscard]] asio::awaitable<tl::expected<void, IoError>> forward_received_chunk(const ChunkChannel& channel,
                                                                                 Bytes chunk, ProgressCounter counter);

// Requests `item` of offer `serial` and delivers its chunks to `sink`, acknowledging
// each but the last once the sink took it. The number of bytes received.
[[nodiscard]] asio::awaitable<TransferResult<std::uint64_t>> receive_transfer(EngineRef engine, std::uint32_t serial,
                                                                             proto::ClipboardItem item,
                                                                             std::optional<std::uint64_t> limit,
                                                                             ReceiveSink sink, ProgressCounter counter);

// What every paste of one offer's file list shares. Made anew for every offer.
struct PasteState {
  explicit PasteState(const asio::any_io_executor& executor) : paste_lock(executor) {}

  AsyncLock paste_lock;  // one paste fetches at a time; closed once the files are in
  bool received = false;
  std::vector<std::string> paths;  // top-level paths of the received entries
};

// Answers a paste of file-list type `mime` with the spooled copies of `files`, fetching
// them first unless an earlier paste of the offer did.
[[nodiscard]] asio::awaitable<TransferResult<void>> receive_file_list(EngineRef engine, std::uint32_t serial,
                                                                     std::vector<proto::ClipboardFile> files,
                                                                     std::shared_ptr<PasteState> state,
                                                                     std::shared_ptr<SpoolDir> spool, std::string mime,
                                                                     ChunkChannel consumer, ProgressCounter counter);

}  // namespace ovrin::transport
