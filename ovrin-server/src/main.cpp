// ovrin-server: serves one Hyprland session to one client, over standard input and
// output (started through ssh) or over a development TCP listener.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <ovrin-log/log.hpp>

#include "cli.hpp"
#include "failure.hpp"
#include "serve.hpp"
#include "session/session_options.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must fail with an error the session reports,
  // not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto parsed = ovrin::server::parse_cli(argc, argv);
  if (auto* exit = std::get_if<ovrin::server::CliExit>(&parsed)) return exit->status;
  const auto& cli = std::get<ovrin::server::Cli>(parsed);

  ovrin::log::init_from_env();

  auto fail = [](const ovrin::server::Failure& failure) {
    std::cerr << failure.report() << std::flush;
    return 1;
  };
  if (cli.stdio && ::isatty(STDOUT_FILENO) == 1) {
    return fail(ovrin::server::Failure("--stdio requires stdout to be a pipe (it is a terminal)"));
  }

  auto options = ovrin::server::build_session_options(cli);
  auto result = ovrin::server::run_server(std::move(options), cli.listen, cli.allow_remote);
  if (!result) return fail(result.error());
  return 0;
}
