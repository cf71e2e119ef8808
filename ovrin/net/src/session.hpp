#pragma once
// The session of one connection attempt: handshake, stream start, main loop. Every
// coroutine of the session lives in session.cpp (each such file compiles slowly).

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <ovrin-proto/wire_types.hpp>
#include <ovrin-transport/stream.hpp>
#include <tl/expected.hpp>

#include "ovrin-net/network_thread.hpp"
#include "session_error.hpp"
#include "task_group.hpp"

namespace ovrin::net {

using SessionOutcome = tl::expected<void, SessionError>;

// Everything of NetworkThreadArgs the session itself uses.
struct SessionInputs {
  FrameSender frames;
  EventSender events;
  CommandReceiver commands;
  KeymapReceiver keymap;
  proto::VideoTier video = proto::VideoTier::Gpu;
  std::optional<std::string> no_gpu_import;
  // Where the session's tasks are spawned; the network thread ends them.
  TaskGroup* tasks = nullptr;
};

[[nodiscard]] asio::awaitable<SessionOutcome> run_client_session(transport::ReadHalf read, transport::WriteHalf write,
                                                                 SessionInputs inputs);

// Connects to `target` and runs the session over the connection.
[[nodiscard]] asio::awaitable<SessionOutcome> connect_and_run(ConnectTarget target, SessionInputs inputs);

}  // namespace ovrin::net
