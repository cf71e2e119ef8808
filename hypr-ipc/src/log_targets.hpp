/*
 * Declares the log target, named hypr_ipc, that the request trace writes to.
 */
#pragma once

#include <ovrin-log/log.hpp>

namespace hypr::ipc {
inline const ovrin::log::Target log_ipc{"hypr_ipc"};
}  // namespace hypr::ipc
