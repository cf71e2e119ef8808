#pragma once

#include <gtk/gtk.h>

#include <string>

namespace ovrin::ui {

// Replaces what the provider holds with the style sheet.
inline void load_css(GtkCssProvider* provider, const std::string& sheet) {
#if GTK_CHECK_VERSION(4, 12, 0)
  gtk_css_provider_load_from_string(provider, sheet.c_str());
#else
  gtk_css_provider_load_from_data(provider, sheet.c_str(), static_cast<gssize>(sheet.size()));
#endif
}

}  // namespace ovrin::ui
