/*
 * Declares the log target, named hypr_wl, under which the Wayland layer logs.
 */
#pragma once

#include <ovrin-log/log.hpp>

namespace hypr::wl {

inline const ovrin::log::Target log_wl{"hypr_wl"};

}  // namespace hypr::wl
