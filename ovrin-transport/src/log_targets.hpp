/*
 * Declares the log target under which the transport's messages are written.
 */
#pragma once

#include <ovrin-log/log.hpp>

namespace ovrin::transport {

inline const ovrin::log::Target log_transport{"ovrin_transport"};

}  // namespace ovrin::transport
