#pragma once
// The clipboard beside the stream, as the session's loop drives it: the messages the
// transfer engine has for the client, the compositor clipboard's events, and the client's
// clipboard messages. A session without one keeps the clipboard to itself: the loop waits
// for neither source and drops the client's clipboard messages.

#include <optional>

#include <asio/awaitable.hpp>
#include <hypr-input/clipboard.hpp>
#include <ovrin-proto/client_msg.hpp>
#include <ovrin-transport/bytes.hpp>

#include "session/service.hpp"
#include "session/writer_queue.hpp"

namespace ovrin::server {

class ClipboardService : public SessionService {
 public:
  // The transfer engine's next message for the client, as the ServerMsg of the same kind
  // with its payload, if one waits; nothing otherwise (for good once the engine's channel
  // has closed).
  [[nodiscard]] virtual std::optional<QueuedServerMsg> poll_for_client() = 0;
  // Completes once poll_for_client may have a message; never once the engine's channel
  // has closed. Safe to cancel.
  [[nodiscard]] virtual asio::awaitable<void> for_client_ready() = 0;
  // The compositor clipboard's next event if one waits, or an empty one once its channel
  // has closed (the loop then stops waiting for it); nothing while it is open and empty.
  [[nodiscard]] virtual std::optional<std::optional<hypr::input::ClipboardEvent>> poll_local_event() = 0;
  // Completes once poll_local_event may have something. Safe to cancel.
  [[nodiscard]] virtual asio::awaitable<void> local_event_ready() = 0;
  // One event of the compositor clipboard, in arrival order.
  virtual void take_local_event(hypr::input::ClipboardEvent event) = 0;
  // One clipboard message of the client with its payload (the chunk of ClipboardData).
  // Events already waiting are taken first, so the message is judged against the current
  // local selection.
  virtual void take_client_msg(proto::ClientMsg message, transport::Bytes payload) = 0;
};

}  // namespace ovrin::server
