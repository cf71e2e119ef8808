/*
 * Log targets, one for general capture messages and one for the capture thread.
 */
#pragma once
#include <ovrin-log/log.hpp>

namespace hypr::capture {
inline const ovrin::log::Target log_capture{"hypr_capture"};
inline const ovrin::log::Target log_thread{"hypr_capture::thread"};
}  // namespace hypr::capture
