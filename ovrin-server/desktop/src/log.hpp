#pragma once

#include <ovrin-log/log.hpp>

namespace ovrin::server {
inline const ovrin::log::Target log_clipboard{"ovrin_server::clipboard"};
}  // namespace ovrin::server
