#pragma once
// The reader task: reads the client's messages and hands them to the session's loop.

#include <memory>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-transport/bytes.hpp>
#include <ovrin-transport/framed.hpp>
#include <ovrin-transport/unbounded.hpp>

#include "failure.hpp"

namespace ovrin::server {

namespace reader_item {
// Any message but the five clipboard kinds.
struct Message {
  proto::ClientMsg message;
};
// A clipboard message with its payload (the chunk of ClipboardData, else empty).
struct Clipboard {
  proto::ClientMsg message;
  transport::Bytes payload;
};
// The client broke the protocol; the session ends with this error.
struct Broken {
  Failure failure;
};
}  // namespace reader_item
using ReaderItem = std::variant<reader_item::Message, reader_item::Clipboard, reader_item::Broken>;

// Reads until the client goes, the protocol breaks or the receiver is gone. `stop` is the
// signal that may end the task early; the task keeps it alive.
[[nodiscard]] asio::awaitable<void> run_client_reader(transport::FrameReader reader,
                                                      transport::UnboundedSender<ReaderItem> items,
                                                      std::shared_ptr<asio::cancellation_signal> stop);

}  // namespace ovrin::server
