/*
 * Declares the log targets the server's files share; each target's name after the first nests
 * under ovrin_server.
 */
#pragma once
#include <ovrin-log/log.hpp>

namespace ovrin::server {

inline const ovrin::log::Target log_server{"ovrin_server"};
inline const ovrin::log::Target log_session{"ovrin_server::session"};
inline const ovrin::log::Target log_writer{"ovrin_server::writer"};
inline const ovrin::log::Target log_clipboard{"ovrin_server::clipboard"};

}  // namespace ovrin::server
