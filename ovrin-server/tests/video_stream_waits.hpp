#pragma once
// Waiting, in a test, for the encoder thread of a stream driven by hand.

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "video/video_stream.hpp"

namespace ovrin::server::testing {

// Runs `io` (the stream's executor) until the encoder has made the frame it was given,
// or a limit far past any encode passed; whether it did.
inline bool wait_encoded(asio::io_context& io, VideoStream& stream,
                         std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stream.encoded()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    asio::co_spawn(io, stream.encoded_ready(), asio::detached);
    io.restart();
    io.run_for(left);
  }
  return true;
}

}  // namespace ovrin::server::testing
