#pragma once
// The session's outgoing queue. Producers push; the writer task pops and writes one
// frame per entry. Pushing coalesces superseded state (stream announcements, cursor
// updates, pongs) so a congested link never carries stale messages.
//
// Single-threaded: the session and the writer task share it on the session's thread.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <ovrin-proto/server_msg.hpp>

#include "video/rate.hpp"

namespace ovrin::server {

struct QueuedServerMsg {
  proto::ServerMsg message;
  // The frame's payload in order: main then aux stream for a VideoFrame, the pixels of a
  // CursorShape, the chunk of ClipboardData; empty otherwise.
  std::vector<std::vector<std::uint8_t>> payload;
};

class WriterQueue {
 public:
  // Applies the coalescing rule of the message's kind, then appends it.
  void push(QueuedServerMsg entry);

  [[nodiscard]] std::optional<QueuedServerMsg> pop_front();
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] bool holds_video_frame() const;
  [[nodiscard]] const std::deque<QueuedServerMsg>& entries() const { return entries_; }

 private:
  std::deque<QueuedServerMsg> entries_;
};

// Whether the encode step may queue another VideoFrame now: never while one is queued,
// always with nothing in flight, else when the in-flight cap leaves room for one more
// frame of the usual size.
[[nodiscard]] bool may_queue_frame(const WriterQueue& queue, const DeliveryTracker& tracker, bool slow_start);

}  // namespace ovrin::server
