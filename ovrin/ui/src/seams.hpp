#pragma once
// Where the picture-and-input code and the clipboard code plug into the window. Until
// they are built each of these only logs at debug that its piece is missing.

#include <functional>
#include <vector>

#include "ovrin-ui/app.hpp"

namespace ovrin::ui::seam {

// Picture and input.
void attach_picture_controllers(const AppPtr& app);
void take_decoded_frames(net::FrameReceiver& frames, Tab& tab);
void show_tab_picture(App& app, Tab& tab);
void clear_picture(App& app);
void report_view_size(App& app, Tab& tab);
void update_output_zoom(App& app, Tab& tab);
void update_shortcut_inhibit(App& app);
void apply_cursor_shape(App& app, Tab& tab, const net::CursorPicture& picture);
void hide_local_pointer(App& app, Tab& tab);
// A receiver of the local keymap watch for a new attempt; without the keymap follower
// the watch is empty and closed, so sessions do not wait for a keymap.
[[nodiscard]] net::KeymapReceiver local_keymap();

// Clipboard sharing.
using SenderList = std::function<std::vector<net::CommandSender>()>;
// Offers the local selection through the senders the callbacks name.
void watch_display_clipboard(SenderList all_senders, SenderList active_sender);
void republish_remote_clipboard(App& app);
void publish_remote_offer(App& app, Tab& tab, const net::UiEvent::RemoteOffer& offer);
void serve_local_selection(App& app, Tab& tab, net::UiEvent::LocalRequest request);
void show_transfer(App& app, Tab& tab, const net::UiEvent::Transfer& transfer);
void clear_tab_transfer_rows(App& app, std::uint64_t transfer_tab_id);

}  // namespace ovrin::ui::seam
