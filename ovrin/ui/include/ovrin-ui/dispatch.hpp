#pragma once
// The 100 ms event poll of a tab's attempt: every event of the network thread becomes a
// change of the tab and, for the tab shown, of the window's overlays.

#include <string>

#include "ovrin-ui/app.hpp"

namespace ovrin::ui {

// One tick; false once the poll should stop (a terminal event, or a newer attempt).
bool dispatch_tab_events(net::EventReceiver& events, const TabPtr& tab, const AppPtr& app, std::uint64_t generation);
void handle_tab_event(net::UiEvent event, const TabPtr& tab, const AppPtr& app, std::uint64_t generation);
[[nodiscard]] std::string stats_text(const net::UiEvent::Stats& stats, const Tab& tab);

}  // namespace ovrin::ui
