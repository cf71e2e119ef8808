/*
 * Starts ssh as a child process that runs the server with --stdio, and returns the child's stdout
 * and stdin as the connection's read and write halves. Before connecting, an `ssh -G` probe prints
 * the effective configuration. If that output holds the line "stricthostkeychecking ask", the
 * connection adds StrictHostKeyChecking=accept-new, so a new host key needs no prompt. spawn_ssh
 * runs the probe synchronously. start_ssh awaits the probe and checks for cancellation before
 * spawning.
 */
#include "ovrin-transport/ssh.hpp"

#include <asio/this_coro.hpp>

#include "log_targets.hpp"

namespace ovrin::transport {

std::vector<std::string> ssh_probe_argv(const SshTarget& target) {
  std::vector<std::string> argv{"ssh", "-G"};
  argv.insert(argv.end(), target.ssh_args.begin(), target.ssh_args.end());
  // "--" ends ssh's own options, so a destination that starts with "-" is taken as the host rather
  // than as a flag.
  argv.emplace_back("--");
  argv.push_back(target.destination);
  return argv;
}

bool probe_asks_for_host_key(std::string_view probe_output) {
  // Compared byte for byte: the wanted line is ASCII, so a line holding bytes that are
  // not valid UTF-8 could not match it after decoding either.
  constexpr std::string_view wanted = "stricthostkeychecking ask";
  while (!probe_output.empty()) {
    const auto nl = probe_output.find('\n');
    std::string_view line = probe_output.substr(0, nl);
    // Only a line ended by a newline loses a trailing carriage return, so CRLF output still
    // matches. A final line without a newline is compared as it is.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == wanted) return true;
    if (nl == std::string_view::npos) break;
    probe_output.remove_prefix(nl + 1);
  }
  return false;
}

std::vector<std::string> ssh_connection_argv(const SshTarget& target, bool accept_new) {
  std::vector<std::string> argv{"ssh", "-T", "-o", "Compression=no", "-o", "IPQoS=lowdelay"};
  argv.insert(argv.end(), target.ssh_args.begin(), target.ssh_args.end());
  if (accept_new) {
    argv.emplace_back("-o");
    argv.emplace_back("StrictHostKeyChecking=accept-new");
  }
  argv.emplace_back("--");
  argv.push_back(target.destination);
  argv.push_back(target.server);
  argv.emplace_back("--stdio");
  argv.insert(argv.end(), target.server_args.begin(), target.server_args.end());
  return argv;
}

namespace {

// Whether the probe's answer asks for the host key; a probe that did not start counts as no.
bool accepts_new_host_key(const Result<std::string>& probe) {
  if (probe) return probe_asks_for_host_key(*probe);
  log_transport.debug("ssh host-key probe did not start", ovrin::log::kv("error", probe.error().text()));
  return false;
}

Result<SshConnection> spawn_connection(const asio::any_io_executor& executor, const SshTarget& target,
                                       bool accept_new) {
  auto child = spawn_piped(executor, ssh_connection_argv(target, accept_new));
  if (!child) return tl::unexpected(child.error());
  return SshConnection{std::move(child->process), std::move(child->stdout_half), std::move(child->stdin_half)};
}

}  // namespace

Result<SshConnection> spawn_ssh(const asio::any_io_executor& executor, const SshTarget& target) {
  const bool accept_new = accepts_new_host_key(run_capturing_stdout(ssh_probe_argv(target)));
  return spawn_connection(executor, target, accept_new);
}

asio::awaitable<Result<SshConnection>> start_ssh(SshTarget target) {
  const bool accept_new = accepts_new_host_key(co_await capture_stdout(ssh_probe_argv(target)));
  // Checked after the probe, so a caller that gave up during the probe gets the cancelled error
  // instead of a running ssh process.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return tl::unexpected(TransportError::io(std::make_error_code(std::errc::operation_canceled)));
  }
  co_return spawn_connection(co_await asio::this_coro::executor, target, accept_new);
}

}  // namespace ovrin::transport
