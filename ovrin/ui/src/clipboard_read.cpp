/*
 * Wraps GDK's and GIO's asynchronous clipboard reads in std::function callbacks: listing the
 * clipboard's MIME types, opening its content as a stream in one type, and reading that stream a
 * piece at a time. Each completion turns a GError into its message and passes either the result or
 * that text to the caller's callback.
 */
#include "clipboard_read.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "async_glue.hpp"

namespace ovrin::ui {

std::vector<std::string> clipboard_mime_types(GdkClipboard* clipboard) {
  gsize n = 0;
  const char* const* types = gdk_content_formats_get_mime_types(gdk_clipboard_get_formats(clipboard), &n);
  // Copied into std::string so the list does not depend on the formats object after this returns.
  return std::vector<std::string>(types, types + n);
}

bool has_mime_type(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

void read_clipboard(GdkClipboard* clipboard, const std::string& mime_type, GCancellable* cancellable,
                    StreamDone done) {
  // A null-terminated list of one type, so only that type is asked for.
  const char* types[] = {mime_type.c_str(), nullptr};
  gdk_clipboard_read_async(clipboard, types, G_PRIORITY_DEFAULT, cancellable,
                           OVRIN_ASYNC_DONE([done = std::move(done)](GObject* source, GAsyncResult* result) {
                             GError* raw = nullptr;
                             auto* stream =
                                 gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, nullptr, &raw);
                             // Owning the error at once frees it on every path; on success it
                             // stays null.
                             const GErrorPtr error(raw);
                             if (stream == nullptr) {
                               done(tl::unexpected(error_text(error)));
                             } else {
                               done(GRef<GInputStream>(stream));
                             }
                           }));
}

void read_piece(GInputStream* stream, std::size_t size, GCancellable* cancellable, PieceDone done) {
  g_input_stream_read_bytes_async(
      stream, size, G_PRIORITY_DEFAULT, cancellable,
      OVRIN_ASYNC_DONE([done = std::move(done)](GObject* source, GAsyncResult* result) {
        GError* raw = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw);
        const GErrorPtr error(raw);
        if (bytes == nullptr) {
          done(tl::unexpected(error_text(error)));
          return;
        }
        gsize len = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &len));
        // The piece keeps its GBytes: no copy on the way to the network thread.
        const std::shared_ptr<const void> owner(bytes, [](const void* held) {
          g_bytes_unref(const_cast<GBytes*>(static_cast<const GBytes*>(held)));
        });
        // At the end of the stream the read returns an empty GBytes, which reaches the caller as
        // an empty Bytes.
        done(transport::Bytes(owner, data, len));
      }));
}

}  // namespace ovrin::ui
