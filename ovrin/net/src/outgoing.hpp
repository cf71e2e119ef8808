#pragma once
// The outgoing queue: everything the client sends after the stream start, written in
// order by the one writer task.

#include <cstddef>
#include <deque>
#include <optional>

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

// What one queued message holds in memory.
[[nodiscard]] std::size_t held_bytes(const OutgoingMessage& item);

// The messages the writer task has taken from the queue and not yet written, with the
// memory they hold. A session that is read keeps at most a few acknowledgements here;
// past the limit the server has stopped reading and the session cannot go on.
class OutgoingBacklog {
 public:
  static constexpr std::size_t kLimitBytes = std::size_t{64} << 20;

  // False once the backlog holds more than the limit, this item included.
  [[nodiscard]] bool push(OutgoingMessage item);
  // The oldest item, no longer counted; nothing when none waits.
  [[nodiscard]] std::optional<OutgoingMessage> pop();
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  std::deque<OutgoingMessage> items_;
  std::size_t bytes_ = 0;
};

}  // namespace ovrin::net
