#pragma once

#include <ovrin-log/log.hpp>
#include <ovrin-log/rate_limit.hpp>

namespace ovrin::transport {

inline const ovrin::log::Target log_clipboard{"ovrin_transport::clipboard"};
inline const ovrin::log::Target log_clipboard_files{"ovrin_transport::clipboard::files"};

// Warnings the peer can cause as often as it likes, each kind limited.
inline ovrin::log::RateLimit chunk_rejected_warnings;
inline ovrin::log::RateLimit bad_ack_warnings;
inline ovrin::log::RateLimit request_parity_warnings;
inline ovrin::log::RateLimit serve_failed_warnings;
inline ovrin::log::RateLimit id_reused_warnings;

}  // namespace ovrin::transport
