#include "seams.hpp"

#include <algorithm>
#include <utility>

#include "log_targets.hpp"
#include "transfers_panel.hpp"

namespace ovrin::ui::seam {
namespace {

void missing(const ovrin::log::Target& target, const char* piece) {
  target.debug("not in this build", ovrin::log::kv("piece", piece));
}

}  // namespace

void attach_picture_controllers(const AppPtr&) { missing(log_window, "picture controllers"); }

void take_decoded_frames(net::FrameReceiver& frames, Tab& tab) {
  // Only the newest picture's sizes are kept; pictures go back to their pool at once, so
  // the session never waits.
  static bool told = false;
  while (auto item = frames.try_recv()) {
    const auto& g = item->geometry;
    tab.stream_width = g.stream_width;
    tab.stream_height = g.stream_height;
    tab.view_width = g.view_width;
    tab.view_height = g.view_height;
    if (!std::exchange(told, true)) missing(log_window, "frame poll body");
  }
}

void show_tab_picture(App&, Tab&) { missing(log_window, "set_frame_texture"); }
void clear_picture(App&) { missing(log_window, "frame paintable"); }
void report_view_size(App&, Tab&) { missing(log_window, "report_view_size"); }
void update_output_zoom(App&, Tab&) { missing(log_window, "update_output_zoom"); }
void update_shortcut_inhibit(App&) { missing(log_window, "update_shortcut_inhibit"); }
void apply_cursor_shape(App&, Tab&, const net::CursorPicture&) { missing(log_window, "apply_cursor_shape"); }
void hide_local_pointer(App&, Tab&) { missing(log_window, "new_blank_cursor"); }

net::KeymapReceiver local_keymap() {
  missing(log_window, "keymap follower");
  const net::KeymapPublisher closed;
  return closed.subscribe();
}

void watch_display_clipboard(SenderList, SenderList) { missing(log_clipboard_ui, "watch_display_clipboard"); }
void republish_remote_clipboard(App&) { missing(log_clipboard_ui, "republish_remote_clipboard"); }
void publish_remote_offer(App&, Tab&, const net::UiEvent::RemoteOffer&) {
  missing(log_clipboard_ui, "OvrinRemoteClipboard");
}
void serve_local_selection(App&, Tab&, net::UiEvent::LocalRequest request) {
  // Dropping the sink ends the server's transfer.
  request.sink.reset();
  missing(log_clipboard_ui, "serve_local_selection");
}
void show_transfer(App& app, Tab& tab, const net::UiEvent::Transfer& transfer) {
  if (!app.transfers) return;
  const auto found = std::find_if(app.tabs.begin(), app.tabs.end(), [&](const TabPtr& t) { return t.get() == &tab; });
  if (found == app.tabs.end()) return;
  show_transfer_report(app.transfers, *found, tab.transfer_tab_id, transfer.id, transfer.progress);
}
void clear_tab_transfer_rows(App& app, std::uint64_t transfer_tab_id) {
  if (app.transfers) ui::clear_tab_transfer_rows(*app.transfers, transfer_tab_id);
}

}  // namespace ovrin::ui::seam
