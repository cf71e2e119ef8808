#pragma once
// The targets of this library, named apart from the server's log_targets.hpp, which its
// sources include too (through the server core's include path).

#include <ovrin-log/log.hpp>

namespace ovrin::server {
inline const ovrin::log::Target log_clipboard{"ovrin_server::clipboard"};
}  // namespace ovrin::server
