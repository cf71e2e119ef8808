/*
 * Log targets shared by the clipboard sources, one for general messages and one for file
 * transfers.
 */
#pragma once

#include <ovrin-log/log.hpp>

namespace ovrin::clipboard {

inline const ovrin::log::Target log_clipboard{"ovrin_transport::clipboard"};
inline const ovrin::log::Target log_clipboard_files{"ovrin_transport::clipboard::files"};

}  // namespace ovrin::clipboard
