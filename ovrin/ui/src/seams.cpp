#include "seams.hpp"

#include "log_targets.hpp"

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
void show_transfer(App&, Tab&, const net::UiEvent::Transfer& transfer) {
  log_clipboard_ui.debug("transfer", ovrin::log::kv("id", transfer.id),
                         ovrin::log::kv("label", transfer.progress.label),
                         ovrin::log::kv("done", transfer.progress.progress.done));
  missing(log_clipboard_ui, "transfers panel");
}
void clear_tab_transfer_rows(App&, std::uint64_t) { missing(log_clipboard_ui, "clear_tab_transfer_rows"); }

}  // namespace ovrin::ui::seam
