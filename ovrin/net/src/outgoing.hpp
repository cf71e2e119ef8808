#pragma once
// The outgoing queue: everything the client sends after the stream start, written in
// order by the one writer task.

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-transport/bytes.hpp>
#include <ovrin-transport/unbounded.hpp>

namespace ovrin::net {

struct OutgoingMessage {
  proto::ClientMsg msg;
  transport::Bytes payload;  // empty except for a clipboard chunk
};

using OutgoingSender = transport::UnboundedSender<OutgoingMessage>;
using OutgoingReceiver = transport::UnboundedReceiver<OutgoingMessage>;

// Queues a message without payload; false when the writer task has ended.
inline bool queue_message(const OutgoingSender& out, proto::ClientMsg msg) {
  return out.send(OutgoingMessage{std::move(msg), {}});
}

}  // namespace ovrin::net
