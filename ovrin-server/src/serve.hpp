#pragma once
// The server's runtime: one session over standard input and output, or over the one
// connection a development listener accepts.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "failure.hpp"
#include "session/session_options.hpp"
#include "video/encode_pipeline.hpp"

namespace ovrin::server {

// Runs the single-threaded runtime until the session has ended.
[[nodiscard]] tl::expected<void, Failure> run_server(SessionOptions options, std::optional<std::string> listen,
                                                     bool allow_remote, EncoderSources encoders);

}  // namespace ovrin::server
