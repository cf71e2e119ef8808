#pragma once
// The debug text of a server message, as the stream client shows one it did not expect:
// the variant name with its fields and values, texts under the probe's quoting rule.
//
//   Error { code: 256, text: "find Hyprland instance: …", version: Some(1) }
//   ClipboardRequest { id: 2, serial: 1, item: Mime("text/plain") }

#include <string>

#include <ovrin-proto/server_msg.hpp>

namespace ovrin::probe {

[[nodiscard]] std::string server_msg_text(const ovrin::proto::ServerMsg& message);

// `Mime("text/plain")` or `File(2)`.
[[nodiscard]] std::string clipboard_item_text(const ovrin::proto::ClipboardItem& item);

// "Native444", "Dual420" or "Single420".
[[nodiscard]] const char* chroma_name(ovrin::proto::ChromaMode chroma);

}  // namespace ovrin::probe
