/*
 * Turns each change of the display clipboard into offers to the remote sessions. A change raises
 * the watcher's generation, withdraws the local offer from all sessions and, unless the clipboard
 * holds the server's offer, starts an OfferBuild for the active session; a tab activation does the
 * same without the withdrawal. OfferBuild reads a copied file list from the clipboard, walks its
 * paths on a detached thread and sends the types with the files. A failure along the way still
 * sends the types, with no files. The generation check at send time drops any offer overtaken by a
 * newer change.
 */
#include "clipboard_watch.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <ovrin-clipboard/file_list.hpp>
#include <ovrin-clipboard/mime.hpp>
#include <ovrin-utf8/utf8.hpp>

#include "async_glue.hpp"
#include "clipboard_read.hpp"
#include "glue.hpp"
#include "log_targets.hpp"
#include "remote_clipboard.hpp"

namespace ovrin::ui {
namespace {

using WeakWatcher = std::weak_ptr<ClipboardWatcher>;

// Sends the offer to the active session unless a newer change or activation made it stale.
void send_local_offer(const ClipboardWatcher& watcher, std::uint64_t generation, std::vector<std::string> types,
                      clipboard::FileOffer files) {
  // A later change or activation raised the generation, so this offer describes a selection that
  // is no longer current.
  if (watcher.generation != generation) return;
  for (const auto& sender : watcher.active_session()) {
    (void)sender.send(net::UiCommand::LocalOffer{types, files.files, files.local_paths, generation});
  }
}

// Builds the offer of the selection the clipboard held at `generation`: its types and,
// for a copied file list, the walk of its files.
class OfferBuild : public std::enable_shared_from_this<OfferBuild> {
 public:
  OfferBuild(WeakWatcher watcher, std::uint64_t generation, std::vector<std::string> types)
      : watcher_(std::move(watcher)), generation_(generation), types_(std::move(types)) {}

  void start() {
    // The build holds the watcher only weakly; once the watcher is gone nothing is sent.
    auto watcher = watcher_.lock();
    if (!watcher) return;
    if (has_mime_type(types_, SENSITIVE_MIME)) {
      // Never shared: the server hears only that the selection changed.
      send_local_offer(*watcher, generation_, {}, {});
      return;
    }
    const auto list_type = std::find_if(types_.begin(), types_.end(), clipboard::is_file_list_type);
    // Without a file-list type the offer carries just the types.
    if (list_type == types_.end()) {
      finish({});
      return;
    }
    read_clipboard(watcher->clipboard, *list_type, nullptr,
                   [self = shared_from_this()](tl::expected<GRef<GInputStream>, std::string> stream) {
                     // A stream that fails to open still offers the types, with no files.
                     if (!stream) {
                       self->finish({});
                       return;
                     }
                     self->list_stream_ = std::move(*stream);
                     self->read_list();
                   });
  }

 private:
  static constexpr std::size_t kListPiece = 65536;

  void read_list() {
    read_piece(list_stream_.get(), kListPiece, nullptr,
               [self = shared_from_this()](tl::expected<transport::Bytes, std::string> piece) {
                 if (!piece) {
                   self->finish({});
                 } else if (piece->empty()) {
                   self->walk(clipboard::parse_uri_list(utf8::to_valid(self->list_)));
                 } else if (self->list_.size() + piece->size() > MAX_LOCAL_FILE_LIST_BYTES) {
                   self->finish({});
                 } else {
                   self->list_.append(reinterpret_cast<const char*>(piece->data()), piece->size());
                   self->read_list();
                 }
               });
  }

  void walk(std::vector<std::string> paths) {
    // The stream is released once fully read; the walk works on the parsed paths only.
    list_stream_ = {};
    auto watcher = watcher_.lock();
    if (!watcher || paths.empty()) {
      finish({});
      return;
    }
    // The walk may take long on a big tree; the main thread only gets its result.
    std::thread([walker = watcher->walk_files, paths = std::move(paths), self = shared_from_this()] {
      // Stays empty when the walker throws, which the main thread treats as a failed walk.
      std::optional<tl::expected<clipboard::FileOffer, clipboard::FileOfferError>> result;
      try {
        result = walker(paths);
      } catch (const std::exception&) {
      }
      // The result goes back to the main thread, where the watcher's generation is read and the
      // offer sent.
      post_to_main([self, result = std::move(result)] {
        if (!result) {
          self->finish({});
        } else if (!*result) {
          log_clipboard_ui.warn("clipboard files not offered", ovrin::log::kv("error", result->error().text()));
          self->finish({});
        } else {
          self->finish(**result);
        }
      });
    }).detach();
  }

  // Reached after a failure with an empty file list; the types always pass through
  // filter_offer_mime_types first.
  void finish(clipboard::FileOffer files) {
    if (auto watcher = watcher_.lock()) {
      send_local_offer(*watcher, generation_, clipboard::filter_offer_mime_types(types_), std::move(files));
    }
  }

  WeakWatcher watcher_;
  std::uint64_t generation_;
  std::vector<std::string> types_;
  GRef<GInputStream> list_stream_;
  std::string list_;
};

void offer_local_selection(const ClipboardWatcherPtr& watcher, std::uint64_t generation) {
  // Without an active session nothing is built; the types are read now, at the generation just
  // raised.
  if (watcher->active_session().empty()) return;
  auto build = std::make_shared<OfferBuild>(watcher, generation, clipboard_mime_types(watcher->clipboard));
  // Deferred to a later main-loop iteration, so the build starts after the current handler has
  // returned.
  post_to_main([build] { build->start(); });
}

void on_display_clipboard_changed(const ClipboardWatcherPtr& watcher) {
  // A selection held by the server's offer is not offered back to the sessions.
  const bool ours = holds_remote_clipboard(watcher->clipboard);
  // Raised first, so any build still running for the previous selection finds its generation stale
  // and drops its offer.
  const auto generation = ++watcher->generation;
  const auto sessions = watcher->all_sessions();
  // Every session loses the previous offer, not only the active one, since the selection it
  // described has changed.
  for (const auto& sender : sessions) (void)sender.send(net::UiCommand::LocalOfferWithdrawn{});
  if (!ours && !sessions.empty()) offer_local_selection(watcher, generation);
}

}  // namespace

ClipboardWatcher::~ClipboardWatcher() {
  // The display's clipboard outlives the watcher, so the handler is removed rather than left to
  // find its weak pointer expired on every change.
  if (changed_handler != 0) g_signal_handler_disconnect(clipboard, changed_handler);
}

ClipboardWatcherPtr watch_display_clipboard(SenderList all_sessions, SenderList active_session, FileWalker walker) {
  auto* display = gdk_display_get_default();
  // Without a default display there is no clipboard to watch, and callers get a null watcher.
  if (display == nullptr) return nullptr;
  auto watcher = std::make_shared<ClipboardWatcher>(gdk_display_get_clipboard(display), std::move(all_sessions),
                                                    std::move(active_session), std::move(walker));
  watcher->changed_handler =
      on<void(GdkClipboard*)>(watcher->clipboard, "changed", [weak = WeakWatcher(watcher)](GdkClipboard*) {
        if (auto w = weak.lock()) on_display_clipboard_changed(w);
      });
  return watcher;
}

void reoffer_local_selection(const ClipboardWatcherPtr& watcher) {
  // An activation raises the generation as well, so a build still running for the previous tab
  // drops its offer; no withdrawal is sent here.
  const auto generation = ++watcher->generation;
  if (!holds_remote_clipboard(watcher->clipboard)) offer_local_selection(watcher, generation);
}

}  // namespace ovrin::ui
