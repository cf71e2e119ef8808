#pragma once
// The local side of clipboard sharing: the display clipboard is watched, every change
// withdraws the local offer from all sessions and offers the new selection (its types and
// its files) to the active tab's session; the server's reads of that selection are served
// from the clipboard.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ovrin-net/network_thread.hpp>
#include <ovrin-clipboard/files.hpp>
#include <tl/expected.hpp>

namespace ovrin::ui {

using SenderList = std::function<std::vector<net::CommandSender>()>;
// Walks the local paths of a copied file list into an offer; blocking, run on a thread
// of its own.
using FileWalker =
    std::function<tl::expected<clipboard::FileOffer, clipboard::FileOfferError>(const std::vector<std::string>&)>;

// A local file list longer than this is not offered.
inline constexpr std::size_t MAX_LOCAL_FILE_LIST_BYTES = 1048576;
// The pieces in which the selection is read for the server.
inline constexpr std::size_t LOCAL_READ_PIECE = 262144;
inline constexpr std::string_view SENSITIVE_MIME = "x-kde-passwordManagerHint";

struct ClipboardWatcher {
  ClipboardWatcher(GdkClipboard* clipboard_, SenderList all, SenderList active, FileWalker walker)
      : clipboard(clipboard_), all_sessions(std::move(all)), active_session(std::move(active)),
        walk_files(std::move(walker)) {}
  ClipboardWatcher(const ClipboardWatcher&) = delete;
  ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;
  ~ClipboardWatcher();

  GdkClipboard* clipboard;  // the display's, which outlives the window
  SenderList all_sessions;
  SenderList active_session;
  FileWalker walk_files;
  // Raised by every clipboard change and tab activation; an offer carries the value it
  // was built from, and the selection is read for the server only while it holds.
  std::uint64_t generation = 0;
  gulong changed_handler = 0;
};

using ClipboardWatcherPtr = std::shared_ptr<ClipboardWatcher>;

// Watches the default display's clipboard; nothing without a display.
[[nodiscard]] ClipboardWatcherPtr watch_display_clipboard(SenderList all_sessions, SenderList active_session,
                                                          FileWalker walker = clipboard::build_file_offer);

// A tab became active: unless the clipboard holds the server's offer, the local
// selection goes to the new tab's session.
void reoffer_local_selection(const ClipboardWatcherPtr& watcher);

// Streams the clipboard in `request`'s type into its sink; `from_active_tab` tells
// whether the requesting tab is the one shown.
void read_local_selection(const ClipboardWatcherPtr& watcher, bool from_active_tab,
                          net::UiEvent::LocalRequest request);

}  // namespace ovrin::ui
