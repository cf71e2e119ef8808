#pragma once
// The X window of a toplevel, for tools such as xdotool and import. Kept apart because
// X11's headers define names (None, Bool, ...) that clash with ordinary code.

#include <gtk/gtk.h>

#include <string>

namespace ovrin::ui::testing {

[[nodiscard]] std::string x11_window_id(GtkWidget* window);

}  // namespace ovrin::ui::testing
