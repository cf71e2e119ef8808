#pragma once
// Follows the Omarchy desktop theme: its palette becomes libadwaita's colours and its
// light or dark mode libadwaita's scheme, re-applied whenever the desktop switches theme.

#include <gio/gio.h>

namespace ovrin::ui {

// Starts following when `HOME` holds the theme state and a default display exists. The
// returned monitor (a new reference, or null) keeps the follower running while it lives.
[[nodiscard]] GFileMonitor* start_theme_follower();

}  // namespace ovrin::ui
