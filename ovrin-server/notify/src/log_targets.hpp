/*
 * Names the log target used by every notifier message.
 */
#pragma once
#include <ovrin-log/log.hpp>

namespace ovrin::server::notify {

inline const ovrin::log::Target log_notify{"ovrin_server::notify"};

}  // namespace ovrin::server::notify
