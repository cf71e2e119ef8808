#pragma once
// The network thread's side of the cross-thread chunk channels: awaiting room or items
// without blocking the thread, and the two pumps that join a chunk channel to the
// engine's single-threaded channels.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <ovrin-async/bounded.hpp>
#include <ovrin-clipboard/chunk_source.hpp>

#include "ovrin-net/clipboard_chunks.hpp"

namespace ovrin::net {

// Moves chunks the window produces into `stream` (a serve loop's source) until the data
// ends, the window abandons it, or the serve loop goes; then the consumer end closes.
asio::awaitable<void> pump_window_chunks(std::shared_ptr<ChunkChannel> from,
                                         async::BoundedSender<clipboard::StreamItem> stream);

// Moves received chunks to the window until `received` ends; false when the window
// closed its end first (the receiver then goes, so the transfer sees a broken pipe).
asio::awaitable<bool> pump_received_chunks(async::BoundedReceiver<transport::Bytes> received,
                                           std::shared_ptr<ChunkChannel> to);

}  // namespace ovrin::net
