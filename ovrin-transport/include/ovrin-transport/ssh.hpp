#pragma once
// Starting the remote server through the user's own ssh client.

#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ovrin-transport/child.hpp"
#include "ovrin-transport/error.hpp"
#include "ovrin-transport/stream.hpp"

namespace ovrin::transport {

struct SshTarget {
  std::string destination;               // as the user gave it, e.g. "user@host"
  std::string server = "ovrin-server";   // the program to run on the remote side
  std::vector<std::string> server_args;  // placed after --stdio
  std::vector<std::string> ssh_args;     // extra options for ssh itself
};

// The running connection. Dropping it closes the pipes and kills and reaps ssh.
struct SshConnection {
  ChildProcess child;
  ReadHalf read;    // ssh's standard output
  WriteHalf write;  // ssh's standard input
};

// The host-key probe's words: ssh -G <ssh_args> -- <destination>.
[[nodiscard]] std::vector<std::string> ssh_probe_argv(const SshTarget& target);
// Whether the probe's output holds the line "stricthostkeychecking ask".
[[nodiscard]] bool probe_asks_for_host_key(std::string_view probe_output);
// The connection's words; `accept_new` adds "-o StrictHostKeyChecking=accept-new".
[[nodiscard]] std::vector<std::string> ssh_connection_argv(const SshTarget& target, bool accept_new);

// Runs the probe (blocking until it exits), then starts the connection. The destination
// always follows "--", so it is never read as an option. Fails only when the
// connection's ssh cannot be started.
[[nodiscard]] Result<SshConnection> spawn_ssh(const asio::any_io_executor& executor, const SshTarget& target);

// The same, with the probe read on the caller's executor instead of blocking it; the
// probe's child is killed when the coroutine is dropped before it ends.
[[nodiscard]] asio::awaitable<Result<SshConnection>> start_ssh(SshTarget target);

}  // namespace ovrin::transport
