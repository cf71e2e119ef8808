#pragma once
// The direction-neutral clipboard message that the transfer engine works on. Its five
// kinds are the wire messages of both sets; a `Data` chunk's bytes travel beside it.

#include <variant>

#include <ovrin-proto/clipboard_messages.hpp>
#include <ovrin-proto/server_msg.hpp>

namespace ovrin::proto {

struct ClipboardMsg : std::variant<ClipboardOffer, ClipboardRequest, ClipboardData, ClipboardAck, ClipboardAbort> {
  using variant::variant;
  using Offer = ClipboardOffer;
  using Request = ClipboardRequest;
  using Data = ClipboardData;
  using Ack = ClipboardAck;
  using Abort = ClipboardAbort;
};

// The clipboard message of a server message, or the server message itself, unchanged,
// when it is of another kind.
[[nodiscard]] std::variant<ClipboardMsg, ServerMsg> clipboard_msg_from_server(ServerMsg msg);

}  // namespace ovrin::proto
