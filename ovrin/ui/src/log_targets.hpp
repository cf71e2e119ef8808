/*
 * Declares the named log targets the UI code logs under: window, recent machines, theme, clipboard
 * UI and keymap.
 */
#pragma once

#include <ovrin-log/log.hpp>

namespace ovrin::ui {

inline const ovrin::log::Target log_window{"ovrin"};
inline const ovrin::log::Target log_recent{"ovrin::recent"};
inline const ovrin::log::Target log_theme{"ovrin::theme"};
inline const ovrin::log::Target log_clipboard_ui{"ovrin::clipboard_ui"};
inline const ovrin::log::Target log_keymap{"ovrin::keymap"};

}  // namespace ovrin::ui
