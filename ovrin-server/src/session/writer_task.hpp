#pragma once
// The writer task: it writes the queue out in order and reports each write's duration
// (or failure) to the session's loop.

#include <memory>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/channel.hpp>
#include <ovrin-transport/stream.hpp>

#include "session/writer.hpp"

namespace ovrin::server {

struct WriterShared {
  explicit WriterShared(const asio::any_io_executor& executor) : wake(executor, 1), reports(executor, 1) {}
  WriterQueue queue;
  bool busy = false;
  // Keeps one wake-up while nobody waits, so a push during a write is not missed.
  asio::experimental::channel<void(std::error_code, bool)> wake;
  asio::experimental::channel<void(std::error_code, WriteReport)> reports;
  // Stops the writer task; lives here so it outlives the task's last operation.
  asio::cancellation_signal abort;
};

// Starts the writer task on the queue; until then messages only wait there.
void start_writer(const std::shared_ptr<WriterShared>& writer, transport::WriteHalf half);

// Aborts the writer task; entries still queued are dropped unwritten.
void stop_writer(WriterShared& writer);

// Whether the queue was written out within `timeout` (false: a write failed or the writer
// ended); nothing when the deadline passed first.
[[nodiscard]] asio::awaitable<std::optional<bool>> drain_writer_within(std::shared_ptr<WriterShared> writer,
                                                                       Duration timeout);

}  // namespace ovrin::server
