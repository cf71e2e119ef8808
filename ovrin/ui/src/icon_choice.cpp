/*
 * Picks the first icon name the display's theme has, falling back to the first name when none
 * match or there is no display; nullptr only for an empty list.
 */
#include "icon_choice.hpp"

#include <gtk/gtk.h>

namespace ovrin::ui {

const char* icon_in_theme(GdkDisplay* display, std::span<const char* const> names) {
  if (names.empty()) return nullptr;
  if (display == nullptr) return names.front();
  auto* theme = gtk_icon_theme_get_for_display(display);
  for (const char* name : names) {
    if (gtk_icon_theme_has_icon(theme, name)) return name;
  }
  return names.front();
}

}  // namespace ovrin::ui
