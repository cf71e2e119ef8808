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
