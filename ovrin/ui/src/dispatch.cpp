/*
 * Turns events from a tab's network session into changes to that tab and to the app on the UI
 * side. dispatch_tab_events drains the tab's event receiver. It stops once the tab's generation no
 * longer matches the one it was started with, once the queue is empty, or right after a terminal
 * event. handle_tab_event routes each event to the TabEventHandler overload for its kind.
 * Connected clears the error and reconnect state. ConnectionFailed and Disconnected end the
 * session and schedule a reconnect. Incompatible and EndedByHost stop the tab until it is clicked.
 * stats_text builds the statistics line shown for a tab.
 */
#include "ovrin-ui/dispatch.hpp"

#include <fmt/format.h>

#include "log_targets.hpp"
#include "ovrin-ui/tab_session.hpp"
#include "ovrin-ui/tabs.hpp"
#include "ovrin-ui/window.hpp"
#include "seams.hpp"

namespace ovrin::ui {
namespace {

using ovrin::log::kv;

// Compares by address, so only the very Tab object held as the active one counts.
bool is_active(const App& app, const Tab& tab) { return app.active_tab.get() == &tab; }

void on_connected(const net::UiEvent::Connected& event, const TabPtr& tab, const AppPtr& app) {
  tab->connected_view_width = event.view_width;
  tab->connected_view_height = event.view_height;
  tab->fps_cap = event.fps_cap;
  tab->headless = event.headless;
  tab->resize_width = tab->resize_height = 0;
  tab->last_error.reset();
  tab->reconnect_attempt = 0;
  tab->stopped = false;
  // Only the first Connected of a session rebuilds the strip, sends the lock state and
  // re-evaluates shortcut inhibition. Repeat Connected events while already connected only refresh
  // the size, cap, status and label.
  if (!tab->connected) {
    tab->connected = true;
    rebuild_tab_strip(app);
    send_lock_state(*app, *tab);
    seam::update_shortcut_inhibit(*app);
  }
  set_tab_status(*app, *tab, "");
  set_tab_stats_text(*app, *tab, event.label);
  remember_tab_machine(app, *tab);
  // View-size reporting and pointer hiding concern only the shown picture, which belongs to the
  // active tab.
  if (!is_active(*app, *tab)) return;
  seam::report_view_size(*app);
  // The local pointer is hidden only for a headless server, when the option to show it is off and
  // the tab holds no cursor yet.
  if (event.headless && !app->options.show_local_pointer && !tab->cursor) seam::hide_local_pointer(*app, *tab);
}

void on_remote_offer(const net::UiEvent::RemoteOffer& offer, Tab& tab, App& app) {
  // Without a command channel the offer cannot be acknowledged, so it is ignored entirely.
  if (!tab.commands) return;
  send_to_tab(tab, net::UiCommand::RemoteOfferSeen{offer.serial});
  // The serial is always acknowledged. The offer reaches the local clipboard only with sharing on,
  // on the active tab, with a default display.
  if (!app.options.no_clipboard && is_active(app, tab) && gdk_display_get_default() != nullptr) {
    seam::publish_remote_offer(app, tab, offer);
  }
}

// Ends that are never retried: the tab waits for a click.
void stop_tab(const AppPtr& app, Tab& tab, std::string status) {
  set_tab_status(*app, tab, std::move(status));
  end_tab_session(app, tab);
  tab.stopped = true;
  leave_fullscreen_if_active(*app, tab);
}

// One overload per event kind: an event without one fails to compile, so each new kind is
// given its handling here.
struct TabEventHandler {
  const TabPtr& tab;
  const AppPtr& app;
  // The generation the dispatch loop was started with, handed on to schedule_reconnect.
  std::uint64_t generation;

  void operator()(const net::UiEvent::Connected& e) const { on_connected(e, tab, app); }
  void operator()(const net::UiEvent::Stats& e) const {
    auto text = stats_text(e, *tab);
    log_window.debug("statistics", kv("machine", tab->name), kv("text", text));
    set_tab_stats_text(*app, *tab, std::move(text));
  }
  void operator()(const net::UiEvent::CursorShape& e) const {
    // When the slot yields no picture, the cursor is left as it is.
    if (auto picture = e.slot->take()) seam::apply_cursor_shape(*app, *tab, *picture);
  }
  void operator()(const net::UiEvent::RemoteOffer& e) const { on_remote_offer(e, *tab, *app); }
  void operator()(net::UiEvent::LocalRequest& e) const {
    // Without clipboard sharing the request is dropped, which ends the transfer.
    if (!app->options.no_clipboard) seam::serve_local_selection(*app, *tab, std::move(e));
  }
  void operator()(const net::UiEvent::Transfer& e) const { seam::show_transfer(*app, *tab, e); }
  void operator()(const net::UiEvent::ConnectionFailed& e) const {
    log_window.error("connection failed", kv("machine", tab->name), kv("error", e.text));
    end_tab_session(app, *tab);
    // Unlike Disconnected, which passes no text, the failure text goes along with the reconnect.
    schedule_reconnect(app, tab, generation, e.text);
  }
  void operator()(const net::UiEvent::Incompatible& e) const {
    // The reason is kept in last_error, whereas EndedByHost clears it.
    tab->last_error = e.reason;
    log_window.error("incompatible server", kv("machine", tab->name), kv("error", e.reason));
    stop_tab(app, *tab, e.reason);
  }
  void operator()(const net::UiEvent::EndedByHost& e) const {
    tab->last_error.reset();
    log_window.info("session ended by the host", kv("machine", tab->name), kv("message", e.text));
    stop_tab(app, *tab, "Disconnected by the host. Click the tab to reconnect.");
  }
  void operator()(const net::UiEvent::Disconnected&) const {
    end_tab_session(app, *tab);
    schedule_reconnect(app, tab, generation, std::nullopt);
  }
};

}  // namespace

// For example, a stream of 1920x1080 shown at 1280x720 gives "label  60 fps  12.3 Mbit/s  decode
// 2.1 ms  1920x1080 → 1280x720 @60". With equal sizes only "1920x1080" appears.
std::string stats_text(const net::UiEvent::Stats& stats, const Tab& tab) {
  const auto size = tab.stream_width == tab.view_width && tab.stream_height == tab.view_height
                        ? fmt::format("{}x{}", tab.stream_width, tab.stream_height)
                        : fmt::format("{}x{} → {}x{}", tab.stream_width, tab.stream_height, tab.view_width,
                                      tab.view_height);
  return fmt::format("{}  {:.0f} fps  {:.1f} Mbit/s  decode {:.1f} ms  {} @{}", stats.label, stats.fps, stats.mbps,
                     stats.decode_ms, size, tab.fps_cap);
}

void handle_tab_event(net::UiEvent event, const TabPtr& tab, const AppPtr& app, std::uint64_t generation) {
  // std::visit is given the event as its variant. The handler gets a non-const reference, so
  // LocalRequest can be moved out of it.
  std::visit(TabEventHandler{tab, app, generation}, static_cast<net::ui_event::Variant&>(event));
}

// Returns true when the queue is empty and polling should go on. Returns false when the tab was
// re-generated or a terminal event was handled.
bool dispatch_tab_events(net::EventReceiver& events, const TabPtr& tab, const AppPtr& app, std::uint64_t generation) {
  for (;;) {
    // Checked before every event, so a handler that restarts the tab stops this loop at the next
    // pass.
    if (tab->generation != generation) return false;
    auto event = events.try_recv();
    if (!event) return true;
    // Read before the event is moved into its handler.
    const bool terminal = event->is_terminal();
    handle_tab_event(std::move(*event), tab, app, generation);
    if (terminal) return false;
  }
}

}  // namespace ovrin::ui
