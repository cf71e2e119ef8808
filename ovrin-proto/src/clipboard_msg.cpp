/*
 * Splits a server message into a clipboard message when ClipboardMsg can be built from its active
 * alternative; otherwise it hands the whole message back.
 */
#include "ovrin-proto/clipboard_msg.hpp"

#include <type_traits>

namespace ovrin::proto {

std::variant<ClipboardMsg, ServerMsg> clipboard_msg_from_server(ServerMsg msg) {
  return std::visit(
      [&](auto& m) -> std::variant<ClipboardMsg, ServerMsg> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_constructible_v<ClipboardMsg, T&&>) {
          return ClipboardMsg(std::move(m));
        } else {
          return std::move(msg);
        }
      },
      static_cast<server_msg::Variant&>(msg));
}

}  // namespace ovrin::proto
