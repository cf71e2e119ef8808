#pragma once
// The main window: widgets, stylesheet, event wiring and the tabs opened at start.

#include <adwaita.h>

#include <string>
#include <string_view>
#include <vector>

#include "ovrin-ui/app.hpp"
#include "ovrin-ui/cli.hpp"

namespace ovrin::ui {

// Builds and presents the window, then opens the start tabs.
AppPtr build_main_window(AdwApplication* application, const Cli& cli);

// The window's stylesheet as loaded into its provider.
[[nodiscard]] std::string window_stylesheet();

void show_hint(const AppPtr& app, std::string_view text);
// A key's name as the capture hint shows it: GDK's name, "Esc" for Escape, "?" without one.
[[nodiscard]] std::string key_display_name(guint keyval);
void set_address_bar_shown(App& app, bool shown);
void set_tab_stats_text(App& app, Tab& tab, std::string text);
// Command senders of tabs with a live session, for clipboard sharing.
[[nodiscard]] std::vector<net::CommandSender> connected_session_senders(const std::weak_ptr<App>& app);
[[nodiscard]] std::vector<net::CommandSender> active_session_sender(const std::weak_ptr<App>& app);

}  // namespace ovrin::ui
