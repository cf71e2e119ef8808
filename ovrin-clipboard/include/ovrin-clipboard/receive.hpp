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
#include <ovrin-async/async_lock.hpp>
#include <ovrin-async/background.hpp>
#include <ovrin-async/bounded.hpp>
#include <ovrin-transport/bytes.hpp>
#include <tl/expected.hpp>

#include "ovrin-clipboard/engine.hpp"
#include "ovrin-clipboard/progress_counter.hpp"
#include "ovrin-clipboard/transfer_error.hpp"

namespace ovrin::clipboard {

class SpoolDir;

// Most bytes a transfer of a MIME type may carry.
inline constexpr std::uint64_t MAX_MIME_TRANSFER_BYTES = 33554432;

// The consumer's end of received data: one item per chunk.
using ChunkChannel = async::BoundedSender<transport::Bytes>;

// A file that received chunks are written to, at its current position. A chunk is taken
// once its write has started; the next chunk waits for that write, and the end of the
// transfer waits for the last one.
struct FileSink {
  explicit FileSink(fd::UniqueFd file_) : file(std::make_shared<fd::UniqueFd>(std::move(file_))) {}

  std::shared_ptr<fd::UniqueFd> file;
  async::Background<tl::expected<void, IoError>> writing;
};
using ReceiveSink = std::variant<FileSink, ChunkChannel>;

// Starts writing all of `chunk` on the blocking pool once the previous write is done,
// and counts it; a failure of the previous write is returned instead.
[[nodiscard]] asio::awaitable<tl::expected<void, IoError>> write_received_chunk(FileSink& sink, transport::Bytes chunk,
                                                                               ProgressCounter counter);
// Waits for the last write of `sink`.
[[nodiscard]] asio::awaitable<tl::expected<void, IoError>> finish_file_sink(FileSink& sink);
// Hands `chunk` to the consumer, waiting for room; "chunk receiver gone" when it left.
[[nodiscard]] asio::awaitable<tl::expected<void, IoError>> forward_received_chunk(const ChunkChannel& channel,
                                                                                 transport::Bytes chunk, ProgressCounter counter);

// Requests `item` of offer `serial` and delivers its chunks to `sink`, acknowledging
// each but the last once the sink took it. The number of bytes received.
[[nodiscard]] asio::awaitable<TransferResult<std::uint64_t>> receive_transfer(EngineRef engine, std::uint32_t serial,
                                                                             proto::ClipboardItem item,
                                                                             std::optional<std::uint64_t> limit,
                                                                             ReceiveSink sink, ProgressCounter counter);

// What every paste of one offer's file list shares. Made anew for every offer.
struct PasteState {
  explicit PasteState(const asio::any_io_executor& executor) : paste_lock(executor) {}

  async::AsyncLock paste_lock;  // one paste fetches at a time; closed once the files are in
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

}  // namespace ovrin::clipboard
