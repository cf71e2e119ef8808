/*
 * Declares one inline log target, ovrin_sw, shared by every file that includes it.
 */
#pragma once

#include <ovrin-log/log.hpp>

namespace ovrin::sw {

inline const ovrin::log::Target log_sw{"ovrin_sw"};

}  // namespace ovrin::sw
