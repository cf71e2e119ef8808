/*
 * Receives clipboard data from the peer. receive_transfer registers a receiving transfer, sends a
 * request, and then loops: each chunk goes to a sink, either a spool file or a chunk channel, and
 * each chunk except the last is acknowledged with the running byte count. Every wait is bounded by
 * the stall limit. A file sink runs one background write at a time and collects it before starting
 * the next. receive_file_list fetches a whole file list into the spool once per offer, under the
 * paste lock, then answers each paste with a payload naming the top-level entries.
 */
#include "ovrin-clipboard/receive.hpp"

#include <cerrno>
#include <chrono>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <ovrin-async/blocking.hpp>

#include "ovrin-clipboard/file_list.hpp"
#include "ovrin-clipboard/files.hpp"

namespace ovrin::clipboard {
namespace {

using proto::ClipboardMsg;
using IoResult = tl::expected<void, IoError>;

constexpr auto STALL_LIMIT = std::chrono::seconds(STALL_TIMEOUT_SECS);

// Marks data that contradicts what the peer announced, such as a file shorter than its listed
// size.
IoError invalid_data(std::string text) { return IoError{std::make_error_code(std::errc::bad_message), std::move(text)}; }

// Loops over partial writes and EINTR; a write of zero bytes is an error, so the loop cannot spin
// without progress.
IoResult write_all(const fd::UniqueFd& file, const transport::Bytes& chunk) {
  std::size_t written = 0;
  while (written < chunk.size()) {
    const ssize_t n = ::write(file.get(), chunk.data() + written, chunk.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError{std::error_code(errno, std::generic_category()), {}});
    }
    if (n == 0) return tl::unexpected(IoError{std::make_error_code(std::errc::io_error), "write zero"});
    written += static_cast<std::size_t>(n);
  }
  return {};
}

asio::awaitable<IoResult> deliver(ReceiveSink& sink, transport::Bytes chunk, ProgressCounter counter) {
  // A sink is either a FileSink or a ChunkChannel.
  if (auto* file = std::get_if<FileSink>(&sink)) co_return co_await write_received_chunk(*file, chunk, counter);
  co_return co_await forward_received_chunk(std::get<ChunkChannel>(sink), chunk, counter);
}

// Fetches every entry of a validated list into the spool, one file after another.
asio::awaitable<TransferResult<void>> fetch_files(const EngineRef& engine, std::uint32_t serial,
                                                 const std::vector<proto::ClipboardFile>& files, const SpoolDir& spool,
                                                 const ProgressCounter& counter) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& entry = files[i];
    // value() relies on the list having passed validate_file_list; an invalid path would throw
    // bad_optional_access here.
    const auto relative = sanitize_relative_path(entry.path).value();
    if (entry.dir) {
      if (auto made = spool.create_directories(relative); !made) co_return tl::unexpected(TransferError::io(made.error()));
      continue;
    }
    auto file = spool.create_file(relative);
    if (!file) co_return tl::unexpected(TransferError::io(file.error()));
    // The file is requested by its index in the list, so both sides must hold the list in the same
    // order.
    proto::ClipboardItem item = proto::ClipboardItem::File{static_cast<std::uint32_t>(i)};
    ReceiveSink sink = FileSink(std::move(*file));
    auto received = co_await receive_transfer(engine, serial, std::move(item), entry.size, std::move(sink), counter);
    if (!received) co_return tl::unexpected(received.error());
    // Catches a file that ends early, for example 10 bytes received of an announced 20.
    if (*received != entry.size) {
      co_return tl::unexpected(
          TransferError::io(invalid_data(
              fmt::format("{}: got {} of {} bytes", shown_path(entry.path), *received, entry.size))));
    }
  }
  co_return TransferResult<void>{};
}

}  // namespace

asio::awaitable<IoResult> write_received_chunk(FileSink& sink, transport::Bytes chunk, ProgressCounter counter) {
  // The previous write's result is collected first, so a write error surfaces on the next chunk or
  // in finish_file_sink, not on the chunk that caused it.
  if (auto previous = co_await sink.writing.collect(); previous && !*previous) co_return *previous;
  const auto len = chunk.size();
  // Built apart from any co_await: GCC 12 destroys a temporary of a full expression
  // that contains co_await twice.
  const auto executor = co_await asio::this_coro::executor;
  // The task owns the chunk and shares the file handle, so the write can outlive this coroutine
  // frame.
  auto write = [file = sink.file, chunk = std::move(chunk)] { return write_all(*file, chunk); };
  sink.writing.start(executor, std::move(write));
  // Counts bytes handed to the writer, before they reach the file.
  counter.add(len);
  co_return IoResult{};
}

asio::awaitable<IoResult> finish_file_sink(FileSink& sink) {
  auto last = co_await sink.writing.collect();
  // With no write started, collect yields nothing and the result is success.
  co_return last.value_or(IoResult{});
}

asio::awaitable<IoResult> forward_received_chunk(const ChunkChannel& channel, transport::Bytes chunk, ProgressCounter counter) {
  const auto len = chunk.size();
  // The counter grows only for chunks the channel accepted.
  if (!co_await channel.send(std::move(chunk))) co_return tl::unexpected(chunk_receiver_gone());
  counter.add(len);
  co_return IoResult{};
}

// The request goes out before any wait. received counts every chunk's bytes, and each
// acknowledgement carries that cumulative total: chunks of 4096 and 4096 bytes are acknowledged as
// 4096 and then 8192. limit is handed to the engine's registration.
asio::awaitable<TransferResult<std::uint64_t>> receive_transfer(EngineRef engine, std::uint32_t serial,
                                                               proto::ClipboardItem item,
                                                               std::optional<std::uint64_t> limit, ReceiveSink sink,
                                                               ProgressCounter counter) {
  auto transfer = register_receiving_transfer(engine, limit);
  const std::uint32_t id = transfer.id;
  async::Clock& clock = *engine->clock;
  OutgoingItem request{ClipboardMsg::Request{id, serial, std::move(item)}, {}};
  if (!co_await engine->outgoing.send(std::move(request))) {
    co_return tl::unexpected(TransferError::peer_gone());
  }
  std::uint64_t received = 0;
  for (;;) {
    auto wait = transfer.items.recv();
    // An empty timeout result means a stall; an empty item means the channel closed, which is read
    // as the peer being gone.
    auto next = co_await async::with_timeout(clock, STALL_LIMIT, std::move(wait));
    if (!next) co_return tl::unexpected(TransferError::stalled());
    if (!*next) co_return tl::unexpected(TransferError::peer_gone());
    if (auto* failure = std::get_if<TransferError>(&**next)) {
      // The engine removed the transfer and told the peer where that was due.
      finish_transfer(std::move(transfer.guard));
      co_return tl::unexpected(std::move(*failure));
    }
    auto& chunk = std::get<ReceivedChunk>(**next);
    received += chunk.bytes.size();
    auto delivery = deliver(sink, chunk.bytes, counter);
    auto delivered = co_await async::with_timeout(clock, STALL_LIMIT, std::move(delivery));
    if (!delivered) co_return tl::unexpected(TransferError::stalled());
    if (!*delivered) co_return tl::unexpected(TransferError::io(std::move(delivered->error())));
    // The file's last write is collected before the transfer is finished and removed, so a late
    // write error still fails the transfer.
    if (chunk.done) {
      if (auto* file = std::get_if<FileSink>(&sink)) {
        if (auto flushed = co_await finish_file_sink(*file); !flushed) {
          co_return tl::unexpected(TransferError::io(std::move(flushed.error())));
        }
      }
      finish_transfer(std::move(transfer.guard));
      remove_receiving_transfer(*engine, id);
      co_return received;
    }
    OutgoingItem ack{ClipboardMsg::Ack{id, received}, {}};
    if (!co_await engine->outgoing.send(std::move(ack))) {
      co_return tl::unexpected(TransferError::peer_gone());
    }
  }
}

asio::awaitable<TransferResult<void>> receive_file_list(EngineRef engine, std::uint32_t serial,
                                                       std::vector<proto::ClipboardFile> files,
                                                       std::shared_ptr<PasteState> state,
                                                       std::shared_ptr<SpoolDir> spool, std::string mime,
                                                       ChunkChannel consumer, ProgressCounter counter) {
  // Once received is set, later pastes skip the lock and the fetch.
  if (!state->received) {
    auto held = co_await state->paste_lock.lock();
    // A closed lock: another paste of the offer completed the fetch meanwhile.
    if (held) {
      if (auto valid = validate_file_list(files); !valid) {
        co_return tl::unexpected(TransferError::io(invalid_data(valid.error().text())));
      }
      auto fetched = co_await fetch_files(engine, serial, files, *spool, counter);
      if (!fetched) co_return fetched;  // releasing the lock lets the next paste fetch
      // paths and received change only after every file arrived, so a failed fetch leaves the
      // state for the next paste to retry.
      state->paths = top_level_entries(files, *spool);
      state->received = true;
      state->paste_lock.close();
    }
  }
  // A MIME type that file_list_payload does not know gives an empty answer.
  const auto payload = file_list_payload(mime, state->paths).value_or(std::string());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto answer = transport::Bytes::copy_from(bytes);
  if (!co_await consumer.send(std::move(answer))) co_return tl::unexpected(TransferError::io(chunk_receiver_gone()));
  co_return TransferResult<void>{};
}

}  // namespace ovrin::clipboard
