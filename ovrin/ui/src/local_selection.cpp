// Serving the server's reads of the local selection.

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <ovrin-clipboard/mime.hpp>

#include "async_glue.hpp"
#include "clipboard_read.hpp"
#include "clipboard_watch.hpp"
#include "remote_clipboard.hpp"

namespace ovrin::ui {
namespace {

// One read of the selection into a request's sink, paced by the sink's room: a piece is
// read only once the previous one was queued, and the read stops when the network side
// closes its end.
class LocalRead : public std::enable_shared_from_this<LocalRead> {
 public:
  explicit LocalRead(std::shared_ptr<net::ClipboardChunkSink> sink)
      : sink_(std::move(sink)), cancel_(g_cancellable_new()) {}

  void start(GdkClipboard* clipboard, const std::string& mime_type) {
    self_ = shared_from_this();
    sink_->channel->set_producer_notify(wake_on_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->woken();
    }));
    read_clipboard(clipboard, mime_type, cancel_.get(),
                   [self = shared_from_this()](tl::expected<GRef<GInputStream>, std::string> stream) {
                     if (!stream) {
                       self->fail(stream.error());
                       return;
                     }
                     self->stream_ = std::move(*stream);
                     self->read_next();
                   });
  }

  // Ends the request with an error the serving side aborts the transfer with.
  void fail(std::string text) {
    if (!sink_) return;
    self_ = shared_from_this();
    pending_ = net::ChunkItem(tl::unexpected(clipboard::IoError{std::make_error_code(std::errc::io_error),
                                                                std::move(text)}));
    last_ = true;
    push();
  }

 private:
  void read_next() {
    read_piece(stream_.get(), LOCAL_READ_PIECE, cancel_.get(),
               [self = shared_from_this()](tl::expected<transport::Bytes, std::string> piece) {
                 if (!self->sink_) return;
                 if (!piece) {
                   self->fail(piece.error());
                 } else if (piece->empty()) {
                   g_input_stream_close_async(self->stream_.get(), G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
                   self->sink_->finish();
                   self->end();
                 } else {
                   self->pending_ = net::ChunkItem(std::move(*piece));
                   self->push();
                 }
               });
  }

  void push() {
    switch (sink_->channel->try_push(*pending_)) {
      case net::ChunkChannel::Push::Full:
        return;  // woken when the network side takes one
      case net::ChunkChannel::Push::Closed:
        end();
        return;
      case net::ChunkChannel::Push::Sent:
        pending_.reset();
        if (last_) {
          sink_->finish();
          end();
        } else {
          read_next();
        }
        return;
    }
  }

  void woken() {
    if (!sink_) return;
    if (sink_->channel->consumer_closed()) {
      // The transfer ended on the network side: stop reading the selection.
      end();
    } else if (pending_) {
      push();
    }
  }

  void end() {
    g_cancellable_cancel(cancel_.get());
    sink_->channel->set_producer_notify(nullptr);
    sink_.reset();
    pending_.reset();
    auto keep = std::move(self_);
  }

  std::shared_ptr<net::ClipboardChunkSink> sink_;
  GRef<GCancellable> cancel_;
  GRef<GInputStream> stream_;
  std::optional<net::ChunkItem> pending_;
  bool last_ = false;
  std::shared_ptr<LocalRead> self_;
};

}  // namespace

void read_local_selection(const ClipboardWatcherPtr& watcher, bool from_active_tab,
                          net::UiEvent::LocalRequest request) {
  if (!request.sink) return;
  auto read = std::make_shared<LocalRead>(std::move(request.sink));
  if (!watcher || !from_active_tab || request.offer_generation != watcher->generation) {
    read->fail("clipboard offer was withdrawn");
    return;
  }
  if (holds_remote_clipboard(watcher->clipboard)) {
    // The server's own data never goes back to it.
    read->fail("clipboard holds the server's offer");
    return;
  }
  const auto types = clipboard_mime_types(watcher->clipboard);
  if (has_mime_type(types, SENSITIVE_MIME)) {
    read->fail("clipboard selection is marked sensitive");
    return;
  }
  const auto type = clipboard::match_offered_type(request.mime_type, types);
  if (!type) {
    read->fail(fmt::format("clipboard has no {}", request.mime_type));
    return;
  }
  read->start(watcher->clipboard, *type);
}

}  // namespace ovrin::ui
