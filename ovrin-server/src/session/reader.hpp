#pragma once
// The reader task: reads the client's messages and hands them to the session's loop.

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <ovrin-transport/framed.hpp>
#include <ovrin-transport/unbounded.hpp>

#include "session/reader_item.hpp"

namespace ovrin::server {

// Reads until the client goes, the protocol breaks or the receiver is gone. `stop` is the
// signal that may end the task early; the task keeps it alive.
[[nodiscard]] asio::awaitable<void> run_client_reader(transport::FrameReader reader,
                                                      transport::UnboundedSender<ReaderItem> items,
                                                      std::shared_ptr<asio::cancellation_signal> stop);

}  // namespace ovrin::server
