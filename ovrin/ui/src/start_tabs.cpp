/*
 * Opens the window's first tabs: those the config lists as open, then those the command line
 * names, skipping any name that already has a tab. It then shows one of them, or focuses the
 * address entry when the strip is empty.
 */
#include "start_tabs.hpp"

#include "ovrin-ui/tabs.hpp"
#include "ovrin-ui/window.hpp"

namespace ovrin::ui {

void open_start_tabs(const AppPtr& app) {
  const auto config = app->config.load();
  std::vector<net::ConnectTarget> targets;
  if (!app->options.connect.empty()) {
    // --connect addresses take precedence. A single host is used only when no address was given.
    for (const auto& address : app->options.connect) targets.emplace_back(net::TcpAddress{address});
  } else if (app->options.host) {
    targets.push_back(ssh_target_for_machine(app->options, *app->options.host));
  }
  // The config's tabs are opened first, so they come before the command-line tabs in app->tabs.
  for (const auto& machine : config.open) {
    // Names are trimmed when a tab is made, so two entries can name one tab.
    auto target = ssh_target_for_machine(app->options, machine);
    if (!find_tab(*app, target_name(target))) open_new_tab(app, std::move(target));
  }
  std::optional<std::string> first;
  for (auto& target : targets) {
    auto name = target_name(target);
    if (!first) first = name;
    if (!find_tab(*app, name)) open_new_tab(app, std::move(target));
  }
  set_address_bar_shown(*app, false);

  // The first command-line target wins over the tab the config last showed.
  const auto wanted = first ? first : config.shown;
  TabPtr shown = wanted ? find_tab(*app, *wanted) : nullptr;
  // If neither named tab exists, the first open tab is shown.
  if (!shown && !app->tabs.empty()) shown = app->tabs.front();
  if (shown) {
    switch_to_tab(app, shown);
  } else if (gtk_widget_get_first_child(app->tab_box) == nullptr) {
    gtk_widget_grab_focus(app->address_entry);
  }
}

}  // namespace ovrin::ui
