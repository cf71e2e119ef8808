/*
 * Log targets under which this library's network and clipboard messages are filed.
 */
#pragma once

#include <ovrin-log/log.hpp>

namespace ovrin::net {

inline const ovrin::log::Target log_net{"ovrin::net"};
inline const ovrin::log::Target log_clipboard{"ovrin::clipboard"};

}  // namespace ovrin::net
