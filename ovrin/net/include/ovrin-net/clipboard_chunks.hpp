#pragma once
// The bounded chunk channel that carries clipboard bytes between the window's thread and
// a tab's network thread (local selection towards the server, pasted bytes towards a
// local application), and the one-shot outcome of a paste.
//
// Both ends live on different threads; each side registers a callback that any thread
// may call when something it waits for may have changed (an item, room, an end closed).
// The callback runs without the channel's lock held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <ovrin-transport/bytes.hpp>
#include <ovrin-clipboard/transfer_error.hpp>
#include <tl/expected.hpp>

namespace ovrin::net {

// A chunk of bytes, or the producer's I/O error (which ends the data).
using ChunkItem = tl::expected<transport::Bytes, clipboard::IoError>;

struct ChunkChannel {
  static constexpr std::size_t CAPACITY = 2;

  enum class Push : std::uint8_t { Sent, Full, Closed };

  // ---- the producer's end ----
  // Queues `item` when there is room; `item` is left alone unless Sent.
  [[nodiscard]] Push try_push(ChunkItem& item);
  // No more items; the consumer drains what is queued and then sees the end.
  void close_producer();
  // The producer went away without finishing: the data is incomplete.
  void abandon_producer();
  // The consumer closed its end: nothing pushed from now on is read.
  [[nodiscard]] bool consumer_closed() const;
  void set_producer_notify(std::function<void()> notify);

  // ---- the consumer's end ----
  // The next item; nothing when none is queued (see `ended`).
  [[nodiscard]] std::optional<ChunkItem> try_pop();
  // The producer closed and every item was taken.
  [[nodiscard]] bool ended() const;
  // The producer went away without finishing.
  [[nodiscard]] bool abandoned() const;
  // Refuses further items and drops the queued ones.
  void close_consumer();
  void set_consumer_notify(std::function<void()> notify);

 private:
  mutable std::mutex mutex_;
  std::deque<ChunkItem> queue_;
  bool producer_closed_ = false;
  bool abandoned_ = false;
  bool consumer_closed_ = false;
  std::function<void()> producer_notify_;
  std::function<void()> consumer_notify_;
};

// The window's end of a chunk channel: the producer of a local selection read, the
// consumer of a paste. Dropping it closes that end, so a request the window never
// handled still ends.
struct ClipboardChunkSink {
  enum class End : std::uint8_t { Producer, Consumer };

  ClipboardChunkSink(std::shared_ptr<ChunkChannel> channel_, End end_) : channel(std::move(channel_)), end(end_) {}
  ClipboardChunkSink(const ClipboardChunkSink&) = delete;
  ClipboardChunkSink& operator=(const ClipboardChunkSink&) = delete;
  ~ClipboardChunkSink();

  // The producer's data is complete (a producer dropped without it abandons the data).
  void finish() const { channel->close_producer(); }

  std::shared_ptr<ChunkChannel> channel;
  End end;
};

// How a paste ended, written by the network thread before it closes the paste's chunk
// channel: nothing for success, else the error's text. Never written means the transfer
// was dropped.
struct PasteStatus {
  void set(std::optional<std::string> error);
  [[nodiscard]] std::optional<std::optional<std::string>> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::optional<std::string>> outcome_;
};

}  // namespace ovrin::net
