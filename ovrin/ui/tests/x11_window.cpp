/*
 * Converts a GTK toplevel's surface into its X11 window id, written as decimal text.
 */
#include "x11_window.hpp"

#include <gdk/x11/gdkx.h>

namespace ovrin::ui::testing {

std::string x11_window_id(GtkWidget* window) {
  return std::to_string(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))));
}

}  // namespace ovrin::ui::testing
