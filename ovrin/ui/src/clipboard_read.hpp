#pragma once
// Asynchronous reads of the display clipboard: its types, a stream in one type, and that
// stream piece by piece. Every completion runs on the main context.

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <ovrin-transport/bytes.hpp>
#include <tl/expected.hpp>

#include "ovrin-ui/app.hpp"

namespace ovrin::ui {

[[nodiscard]] std::vector<std::string> clipboard_mime_types(GdkClipboard* clipboard);
[[nodiscard]] bool has_mime_type(const std::vector<std::string>& types, std::string_view type);

using StreamDone = std::function<void(tl::expected<GRef<GInputStream>, std::string>)>;
// Opens the clipboard's content in `mime_type` at default priority.
void read_clipboard(GdkClipboard* clipboard, const std::string& mime_type, GCancellable* cancellable,
                    StreamDone done);

// A piece of at most the asked size; empty at the end of the stream.
using PieceDone = std::function<void(tl::expected<transport::Bytes, std::string>)>;
void read_piece(GInputStream* stream, std::size_t size, GCancellable* cancellable, PieceDone done);

}  // namespace ovrin::ui
