#include "remote_clipboard.hpp"

#include <deque>
#include <memory>
#include <utility>

#include <ovrin-clipboard/mime.hpp>

#include "async_glue.hpp"
#include "log_targets.hpp"

namespace ovrin::ui {
namespace {

struct ProviderState {
  std::vector<std::string> formats;
  WeakCommandSender target;
  std::uint32_t serial = 0;
};

// One paste into a local application's stream. The chunks from the session are kept
// until it reports the transfer complete and only then written, one at a time and each
// completely: a transfer that fails halfway (over its limit, aborted, cut off) must not
// leave the application with the part that came, as if that were the whole selection.
class PasteWrite : public std::enable_shared_from_this<PasteWrite> {
 public:
  PasteWrite(GTask* task, GOutputStream* stream, int priority)
      : task_(task), stream_(G_OUTPUT_STREAM(g_object_ref(stream))), priority_(priority) {}
  PasteWrite(const PasteWrite&) = delete;
  PasteWrite& operator=(const PasteWrite&) = delete;
  ~PasteWrite() {
    if (task_ != nullptr) g_object_unref(task_);
    g_object_unref(stream_);
  }

  // Sends the paste through `commands`; the task is then in this object's hands.
  void start(const net::CommandSender& commands, std::string mime_type, std::uint32_t serial) {
    auto channel = std::make_shared<net::ChunkChannel>();
    channel->set_consumer_notify(wake_on_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->step();
    }));
    status_ = std::make_shared<net::PasteStatus>();
    consumer_ = std::make_unique<net::ClipboardChunkSink>(channel, net::ClipboardChunkSink::End::Consumer);
    auto producer = std::make_shared<net::ClipboardChunkSink>(channel, net::ClipboardChunkSink::End::Producer);
    if (!commands.send(net::UiCommand::Paste{std::move(mime_type), serial, std::move(producer), status_})) {
      fail_with("worker gone");
      return;
    }
    self_ = shared_from_this();
    step();
  }

 private:
  void step() {
    if (task_ == nullptr || writing_) return;
    const auto& channel = consumer_->channel;
    while (auto item = channel->try_pop()) {
      if (!*item) {
        fail_with(item->error().text());
        return;
      }
      // GIO refuses an empty buffer, and there is nothing to write of it anyway.
      if (!(*item)->empty()) received_.push_back(std::move(**item));
    }
    if (!channel->ended()) return;
    const auto outcome = status_->get();
    if (!outcome) {
      fail_with("transfer dropped");
    } else if (*outcome) {
      fail_with(**outcome);
    } else if (!received_.empty()) {
      transport::Bytes next = std::move(received_.front());
      received_.pop_front();
      write(std::move(next));
    } else {
      g_task_return_boolean(task_, TRUE);
      end();
    }
  }

  void write(transport::Bytes chunk) {
    writing_ = true;
    chunk_ = std::move(chunk);
    written_ = 0;
    write_rest();
  }

  void write_rest() {
    g_output_stream_write_async(stream_, chunk_.data() + written_, chunk_.size() - written_, priority_,
                                g_task_get_cancellable(task_),
                                OVRIN_ASYNC_DONE([self = shared_from_this()](GObject*, GAsyncResult* result) {
                                  self->written(result);
                                }));
  }

  void written(GAsyncResult* result) {
    GError* error = nullptr;
    const auto n = g_output_stream_write_finish(stream_, result, &error);
    // Even a write cut short after some bytes fails the paste: going on would hand the
    // application data with a hole in it.
    if (n < 0) {
      g_task_return_error(task_, error);
      end();
      return;
    }
    written_ += static_cast<std::size_t>(n);
    // The display's selection stream takes its next write only once this completion has
    // returned, so the next step waits for the main loop.
    post_to_main([self = shared_from_this()] {
      if (self->task_ == nullptr) return;
      if (self->written_ < self->chunk_.size()) {
        self->write_rest();
        return;
      }
      self->writing_ = false;
      self->chunk_ = {};
      self->step();
    });
  }

  void fail_with(const std::string& text) {
    g_task_return_new_error(task_, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", text.c_str());
    end();
  }

  // Drops the receiving ends: the session's next send finds them gone.
  void end() {
    g_clear_object(&task_);
    consumer_.reset();
    status_.reset();
    received_.clear();
    auto keep = std::move(self_);
  }

  GTask* task_;
  GOutputStream* stream_;
  int priority_;
  std::unique_ptr<net::ClipboardChunkSink> consumer_;
  std::shared_ptr<net::PasteStatus> status_;
  std::deque<transport::Bytes> received_;  // taken from the session, not yet written
  transport::Bytes chunk_;
  std::size_t written_ = 0;
  bool writing_ = false;
  std::shared_ptr<PasteWrite> self_;
};

}  // namespace
}  // namespace ovrin::ui

struct _OvrinRemoteClipboard {
  GdkContentProvider parent_instance;
  ovrin::ui::ProviderState* state;
};

// GObject's type macros cast the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_FINAL_TYPE(OvrinRemoteClipboard, ovrin_remote_clipboard, GDK_TYPE_CONTENT_PROVIDER)
#pragma GCC diagnostic pop

namespace {

GdkContentFormats* remote_clipboard_ref_formats(GdkContentProvider* provider) {
  const auto& formats = OVRIN_REMOTE_CLIPBOARD(provider)->state->formats;
  std::vector<const char*> names;
  names.reserve(formats.size());
  for (const auto& f : formats) names.push_back(f.c_str());
  return gdk_content_formats_new(names.data(), static_cast<guint>(names.size()));
}

void remote_clipboard_write_mime_type_async(GdkContentProvider* provider, const char* mime_type,
                                            GOutputStream* stream, int io_priority, GCancellable* cancellable,
                                            GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(provider, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(&remote_clipboard_write_mime_type_async));
  const auto* state = OVRIN_REMOTE_CLIPBOARD(provider)->state;
  auto commands = state->target.lock();
  if (!commands) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "not connected");
    g_object_unref(task);
    return;
  }
  auto paste = std::make_shared<ovrin::ui::PasteWrite>(task, stream, io_priority);
  paste->start(*commands, mime_type, state->serial);
}

gboolean remote_clipboard_write_mime_type_finish(GdkContentProvider*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

}  // namespace

static void ovrin_remote_clipboard_finalize(GObject* object) {
  delete OVRIN_REMOTE_CLIPBOARD(object)->state;
  G_OBJECT_CLASS(ovrin_remote_clipboard_parent_class)->finalize(object);
}

static void ovrin_remote_clipboard_class_init(OvrinRemoteClipboardClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = ovrin_remote_clipboard_finalize;
  auto* provider = GDK_CONTENT_PROVIDER_CLASS(klass);
  provider->ref_formats = remote_clipboard_ref_formats;
  provider->write_mime_type_async = remote_clipboard_write_mime_type_async;
  provider->write_mime_type_finish = remote_clipboard_write_mime_type_finish;
}

static void ovrin_remote_clipboard_init(OvrinRemoteClipboard* self) { self->state = new ovrin::ui::ProviderState; }

namespace ovrin::ui {

GRef<OvrinRemoteClipboard> new_remote_clipboard(std::vector<std::string> formats, WeakCommandSender target,
                                                std::uint32_t serial) {
  auto* provider = OVRIN_REMOTE_CLIPBOARD(g_object_new(OVRIN_TYPE_REMOTE_CLIPBOARD, nullptr));
  *provider->state = ProviderState{std::move(formats), std::move(target), serial};
  return GRef<OvrinRemoteClipboard>(provider);
}

bool holds_remote_clipboard(GdkClipboard* clipboard) {
  auto* content = gdk_clipboard_get_content(clipboard);
  return content != nullptr && OVRIN_IS_REMOTE_CLIPBOARD(content);
}

void publish_remote_offer(GdkClipboard* clipboard, const net::CommandSender& tab_commands,
                          const net::UiEvent::RemoteOffer& offer) {
  auto formats = clipboard::offer_formats(offer.mime_types, !offer.files.empty());
  if (formats.empty()) {
    // The server's selection went away; another application's stays.
    if (holds_remote_clipboard(clipboard)) gdk_clipboard_set_content(clipboard, nullptr);
    return;
  }
  const auto provider = new_remote_clipboard(std::move(formats), tab_commands.downgrade(), offer.serial);
  if (gdk_clipboard_set_content(clipboard, GDK_CONTENT_PROVIDER(provider.get())) == FALSE) {
    log_clipboard_ui.warn("clipboard proxy not set", ovrin::log::kv("error", "Can't set new clipboard content"));
  }
}

}  // namespace ovrin::ui
