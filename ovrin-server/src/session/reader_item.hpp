#pragma once
// What the reader task hands to the session's loop, one item per client frame.

#include <variant>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-transport/bytes.hpp>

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

}  // namespace ovrin::server
