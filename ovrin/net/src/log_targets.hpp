#pragma once

#include <ovrin-log/log.hpp>
#include <ovrin-log/rate_limit.hpp>

namespace ovrin::net {

inline const ovrin::log::Target log_net{"ovrin::net"};
inline const ovrin::log::Target log_clipboard{"ovrin::clipboard"};

// Warnings a server can cause as often as it likes, each kind limited.
inline ovrin::log::RateLimit decode_error_warnings;
inline ovrin::log::RateLimit idle_drain_warnings;
inline ovrin::log::RateLimit file_open_warnings;

}  // namespace ovrin::net
