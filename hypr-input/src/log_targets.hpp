/*
 * Named log targets for this library's thread, clipboard and keymap-watch messages, shared by its
 * source files.
 */
#pragma once

#include <ovrin-log/log.hpp>

namespace hypr::input {

inline const ovrin::log::Target log_thread{"hypr_input::thread"};
inline const ovrin::log::Target log_clipboard{"hypr_input::clipboard"};
inline const ovrin::log::Target log_keymap_watch{"hypr_input::keymap_watch"};

}  // namespace hypr::input
