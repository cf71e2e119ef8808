#pragma once
// A tab's connection attempts: starting one (channels, network thread, polls), winding
// down after its end, and reconnecting: five retries 1.5 s apart, then a stop that waits
// for a click.

#include <optional>
#include <string>

#include "ovrin-ui/app.hpp"

namespace ovrin::ui {

inline constexpr std::uint32_t max_reconnect_attempts = 5;
inline constexpr guint reconnect_delay_ms = 1500;

void set_tab_status(App& app, Tab& tab, std::string text);
void start_tab_session(const AppPtr& app, const TabPtr& tab);
void end_tab_session(const AppPtr& app, Tab& tab);
void schedule_reconnect(const AppPtr& app, const TabPtr& tab, std::uint64_t generation,
                        std::optional<std::string> error);
// Ends the tab's current attempt (closing or restarting the tab).
void drop_tab_attempt(Tab& tab);
void release_pressed_keys(App& app);
void send_to_tab(const Tab& tab, net::UiCommand command);
void send_to_active_tab(const App& app, net::UiCommand command);
// Leaves fullscreen when the tab is the one shown.
void leave_fullscreen_if_active(const App& app, const Tab& tab);

}  // namespace ovrin::ui
