/*
 * Declares the coroutine that serves one connection. It takes resolved options, both halves of the
 * transport stream, a shutdown signal and the encoder sources, and yields nothing on success or a
 * Failure.
 */
#pragma once
// One client connection from its Hello to its end.

#include <asio/awaitable.hpp>
#include <ovrin-transport/stream.hpp>
#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/session_options.hpp"
#include "shutdown.hpp"
#include "video/encode_pipeline.hpp"

namespace ovrin::server {

// The parameters are taken by value, so the coroutine frame owns them for the session's whole run.
[[nodiscard]] asio::awaitable<tl::expected<void, Failure>> run_session(SessionOptions options,
                                                                        transport::ReadHalf read,
                                                                        transport::WriteHalf write,
                                                                        ShutdownSignal shutdown,
                                                                        EncoderSources encoders);

}  // namespace ovrin::server
