#pragma once
// The tab strip and the machine list: opening, showing, closing and forgetting machines,
// and every write the tabs make to the recent-machines file.

#include <string>
#include <string_view>
#include <vector>

#include "ovrin-ui/app.hpp"

namespace ovrin::ui {

// The machine a target names: the ssh destination or the TCP address.
[[nodiscard]] std::string target_name(const net::ConnectTarget& target);
[[nodiscard]] std::vector<std::string> strip_machine_names(App& app);
void rebuild_tab_strip(const AppPtr& app);
void open_or_show_machine(const AppPtr& app, const std::string& name);
// The destination is trimmed: a padded name would be remembered trimmed and then never
// match its own tab again.
[[nodiscard]] net::ConnectTarget ssh_target_for_machine(const WindowOptions& options, std::string_view name);
void open_new_tab(const AppPtr& app, net::ConnectTarget target);
void connect_from_address_bar(const AppPtr& app);
void cancel_address_entry(const AppPtr& app);
void switch_to_tab(const AppPtr& app, const TabPtr& tab);
void close_tab(const AppPtr& app, const std::string& name);
void forget_machine_tab(const AppPtr& app, const std::string& name);
void reorder_machines(const AppPtr& app, const std::string& dragged, const std::string& target, bool after);
void remember_tab_machine(const AppPtr& app, Tab& tab);
void save_config_logged(App& app, const Config& config);
void send_lock_state(const App& app, const Tab& tab);
void withdraw_local_offer(const Tab* tab, bool suppress);

}  // namespace ovrin::ui
