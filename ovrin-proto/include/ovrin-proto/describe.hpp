#pragma once
// Readable forms of messages, for error texts and records:
//   debug_text(ServerMsg::Ping{5})  ->  Ping { t: 5 }
//   json_text(ClientMsg::Key{30, true})  ->  {"type":"Key","keycode":30,"pressed":true}
// Byte strings appear as their length in the debug form ("<12 bytes>") and as lower-case
// hex in JSON; enumerations by name.

#include <string>

#include <ovrin-proto/client_msg.hpp>
#include <ovrin-proto/server_msg.hpp>

namespace ovrin::proto {

[[nodiscard]] std::string debug_text(const ServerMsg& msg);
[[nodiscard]] std::string debug_text(const ClientMsg& msg);

// One JSON object on one line; "type" holds the message's name.
[[nodiscard]] std::string json_text(const ServerMsg& msg);
[[nodiscard]] std::string json_text(const ClientMsg& msg);

}  // namespace ovrin::proto
