/*
 * Starts, ends and retries a tab's connection. Each start drops the old attempt, makes fresh
 * channels, bumps the tab's generation and launches a network thread. Its frame and event polls
 * capture that generation, so the closures of an older attempt stop reporting once a newer one
 * starts. Status text and reconnect counting live on the Tab, and commands reach the network
 * thread through the tab's sender when one exists.
 */
#include "ovrin-ui/tab_session.hpp"

#include <fmt/format.h>
#include <ovrin-sw/video_tier.hpp>

#include "glue.hpp"
#include "ovrin-ui/dispatch.hpp"
#include "ovrin-ui/frame_paintable.hpp"
#include "ovrin-ui/tabs.hpp"
#include "seams.hpp"

namespace ovrin::ui {
void set_tab_status(App& app, Tab& tab, std::string text) {
  tab.status = std::move(text);
  // The status is always stored but only shown for the active tab. switch_to_tab shows it when the
  // tab becomes active.
  if (app.active_tab.get() != &tab) return;
  gtk_label_set_text(GTK_LABEL(app.status_label), tab.status.c_str());
  gtk_widget_set_visible(app.status_label, !tab.status.empty());
}

void drop_tab_attempt(Tab& tab) {
  // Clipboard objects may still hold clones of the command sender, so the attempt is
  // told to end through its cancel handle as well.
  if (tab.cancel) tab.cancel->fire();
  // Resetting after firing means a second drop, as in close_tab after a reconnect, fires nothing.
  tab.cancel.reset();
  tab.commands.reset();
}

void start_tab_session(const AppPtr& app, const TabPtr& tab) {
  auto channels = net::make_tab_channels();
  // The previous attempt is cancelled before the new sender replaces it.
  drop_tab_attempt(*tab);
  tab->commands = std::move(channels.commands.sender);
  tab->cancel = net::AttemptCancel{};
  tab->output_zoom = 1;
  tab->resize_width = tab->resize_height = 0;
  tab->resize_scale = 0.0;
  // Closures and delayed restarts compare against this value. close_tab and any later start bump
  // it, which makes them inert.
  const auto generation = ++tab->generation;
  seam::clear_tab_transfer_rows(*app, tab->transfer_tab_id);
  // Each attempt gets a fresh transfer id after the old rows are cleared, so rows of an earlier
  // attempt never mix with new ones.
  tab->transfer_tab_id = ++app->next_transfer_tab_id;
  set_tab_status(*app, *tab,
                 tab->last_error ? fmt::format("Error: {}\nConnecting…", *tab->last_error) : "Connecting…");
  const auto& video = app->options.video;
  const auto tier = ovrin::sw::resolve_video_tier(video ? std::optional<std::string_view>(*video) : std::nullopt);

  net::start_network_thread(net::NetworkThreadArgs{std::move(channels.frames.sender),
                                                   std::move(channels.events.sender), tab->target,
                                                   std::move(channels.commands.receiver), seam::local_keymap(*app), tier,
                                                   *tab->cancel, dmabuf_import_missing()});

  auto frames = std::make_shared<net::FrameReceiver>(std::move(channels.frames.receiver));
  // The frame poll yields false once the App is gone, the tab has moved to a newer generation, or
  // poll_decoded_frames returns false.
  app->frame_polls.add([frames, tab, weak = std::weak_ptr<App>(app), generation] {
    auto a = weak.lock();
    return a && tab->generation == generation && poll_decoded_frames(*a, *frames, *tab);
  });
  auto events = std::make_shared<net::EventReceiver>(std::move(channels.events.receiver));
  app->event_polls.add(
      [events, tab, weak = std::weak_ptr<App>(app), generation] {
        auto a = weak.lock();
        // This closure does not compare generations itself. It hands the generation to
        // dispatch_tab_events.
        return a && dispatch_tab_events(*events, tab, a, generation);
      });
}

void end_tab_session(const AppPtr& app, Tab& tab) {
  // The strip and shortcut inhibition are only refreshed when the connected flag actually flips.
  if (tab.connected) {
    tab.connected = false;
    rebuild_tab_strip(app);
    seam::update_shortcut_inhibit(*app);
  }
  tab.texture = {};
  tab.stream_width = tab.stream_height = tab.view_width = tab.view_height = 0;
  tab.connected_view_width = tab.connected_view_height = 0;
  tab.cursor = {};
  seam::clear_tab_transfer_rows(*app, tab.transfer_tab_id);
  tab.stats.clear();
  // Shared widgets are only cleared when the ended tab is the one on screen.
  if (app->active_tab.get() != &tab) return;
  gtk_label_set_text(GTK_LABEL(app->stats_label), "");
  seam::clear_picture(*app);
  gtk_widget_set_cursor(app->picture, nullptr);
}

void schedule_reconnect(const AppPtr& app, const TabPtr& tab, std::uint64_t generation,
                        std::optional<std::string> error) {
  // The counter only grows here. open_or_show_machine resets it when a stopped tab is clicked.
  // With a limit of 5, calls 1–5 schedule a retry and call 6 stops the tab.
  const auto n = ++tab->reconnect_attempt;
  // A nullopt error keeps the previous last_error in the status text.
  if (error) tab->last_error = std::move(error);
  const auto text = n <= max_reconnect_attempts ? fmt::format("Reconnecting… (attempt {})", n)
                                                : std::string("Disconnected — click the tab to reconnect");
  set_tab_status(*app, *tab, tab->last_error ? fmt::format("Error: {}\n{}", *tab->last_error, text) : text);
  if (n <= max_reconnect_attempts) {
    after(reconnect_delay_ms, [app, tab, generation] {
      // A restart is skipped if the tab was closed or restarted during the delay, because either
      // one changes its generation.
      if (tab->generation == generation) start_tab_session(app, tab);
    });
    return;
  }
  tab->stopped = true;
  leave_fullscreen_if_active(*app, *tab);
}

void leave_fullscreen_if_active(const App& app, const Tab& tab) {
  if (app.active_tab.get() == &tab) gtk_window_unfullscreen(GTK_WINDOW(app.window));
}

void release_pressed_keys(App& app) {
  // The list is emptied first, so each held key gets exactly one key-up, sent to whichever tab is
  // active now.
  const auto codes = std::exchange(app.pressed_keys, {});
  for (const auto code : codes) send_to_active_tab(app, net::UiCommand::Send{proto::ClientMsg::Key{code, false}});
}

void send_to_tab(const Tab& tab, net::UiCommand command) {
  // A tab without a sender, or a failed send, drops the command silently.
  if (tab.commands) (void)tab.commands->send(std::move(command));
}

void send_to_active_tab(const App& app, net::UiCommand command) {
  if (app.active_tab) send_to_tab(*app.active_tab, std::move(command));
}

}  // namespace ovrin::ui
