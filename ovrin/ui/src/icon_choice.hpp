#pragma once
// Icon names checked against the display's icon theme, so a button never shows the
// broken-image glyph where the theme lacks the icon asked for.

#include <gdk/gdk.h>

#include <span>

namespace ovrin::ui {

// The first of `names` that the icon theme of `display` has; the first name when it has
// none of them or there is no display.
[[nodiscard]] const char* icon_in_theme(GdkDisplay* display, std::span<const char* const> names);

}  // namespace ovrin::ui
