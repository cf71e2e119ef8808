/*
 * Thin forwarders that let the window code reach the clipboard watch, the remote clipboard
 * provider and the transfers panel through App. Each one quietly skips its work when the piece it
 * needs is absent: no watch, no display, no tab command channel or no transfers panel.
 */
#include "seams.hpp"

#include <algorithm>
#include <utility>

#include "clipboard_watch.hpp"
#include "remote_clipboard.hpp"
#include "transfers_panel.hpp"

namespace ovrin::ui::seam {

void watch_display_clipboard(App& app, SenderList all_senders, SenderList active_sender) {
  app.clipboard_watch = ui::watch_display_clipboard(std::move(all_senders), std::move(active_sender));
}
void republish_remote_clipboard(App& app) {
  // Nothing is re-offered when no clipboard watch was started.
  if (app.clipboard_watch) reoffer_local_selection(app.clipboard_watch);
}
void publish_remote_offer(App&, Tab& tab, const net::UiEvent::RemoteOffer& offer) {
  auto* display = gdk_display_get_default();
  // The offer is dropped when there is no default display or the tab has no live command channel.
  if (display != nullptr && tab.commands) {
    ui::publish_remote_offer(gdk_display_get_clipboard(display), *tab.commands, offer);
  }
}
void serve_local_selection(App& app, Tab& tab, net::UiEvent::LocalRequest request) {
  // Whether `tab` is the active one is passed along with the request.
  read_local_selection(app.clipboard_watch, app.active_tab.get() == &tab, std::move(request));
}
void show_transfer(App& app, Tab& tab, const net::UiEvent::Transfer& transfer) {
  if (!app.transfers) return;
  // show_transfer_report needs the shared TabPtr, so it is looked up by address. A tab already
  // removed from the window gets no row.
  const auto found = std::find_if(app.tabs.begin(), app.tabs.end(), [&](const TabPtr& t) { return t.get() == &tab; });
  if (found == app.tabs.end()) return;
  show_transfer_report(app.transfers, *found, tab.transfer_tab_id, transfer.id, transfer.progress);
}
void clear_tab_transfer_rows(App& app, std::uint64_t transfer_tab_id) {
  if (app.transfers) ui::clear_tab_transfer_rows(*app.transfers, transfer_tab_id);
}

}  // namespace ovrin::ui::seam
