#pragma once
// Where the picture-and-input code and the clipboard code plug into the window. The
// picture and input pieces live in picture_input.cpp, keyboard.cpp and
// keymap_follower.cpp; the clipboard pieces in clipboard_watch.cpp, local_selection.cpp,
// remote_clipboard.cpp and transfers_panel.cpp.

#include <functional>
#include <vector>

#include "clipboard_watch.hpp"
#include "ovrin-ui/app.hpp"

namespace ovrin::ui::seam {

// Picture and input.
// Creates the paintable, parses the release hotkey, starts the keymap follower, wires the
// picture's input controllers and starts the view poll.
void attach_picture_controllers(const AppPtr& app);
void show_tab_picture(App& app, Tab& tab);
void clear_picture(App& app);
// Both act on the active tab.
void report_view_size(App& app);
void update_output_zoom(App& app);
void update_shortcut_inhibit(App& app);
void apply_cursor_shape(App& app, Tab& tab, const net::CursorPicture& picture);
void hide_local_pointer(App& app, Tab& tab);
// A receiver of the local keymap watch for a new attempt.
[[nodiscard]] net::KeymapReceiver local_keymap(const App& app);

// Clipboard sharing.
// Offers the local selection through the senders the callbacks name; the window keeps
// the watch.
void watch_display_clipboard(App& app, SenderList all_senders, SenderList active_sender);
void republish_remote_clipboard(App& app);
void publish_remote_offer(App& app, Tab& tab, const net::UiEvent::RemoteOffer& offer);
void serve_local_selection(App& app, Tab& tab, net::UiEvent::LocalRequest request);
void show_transfer(App& app, Tab& tab, const net::UiEvent::Transfer& transfer);
void clear_tab_transfer_rows(App& app, std::uint64_t transfer_tab_id);

}  // namespace ovrin::ui::seam
