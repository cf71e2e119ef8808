// ovrin-probe: checks that this machine can run ovrin, one subcommand at a time.

#include <csignal>
#include <cstdio>
#include <iostream>

#include <ovrin-log/log.hpp>

#include "cli.hpp"
#include "dispatch.hpp"

int main(int argc, char** argv) {
  // A report piped into a reader that stops early must not kill the probe mid-check.
  std::signal(SIGPIPE, SIG_IGN);
  ovrin::log::init_from_env();

  auto parsed = ovrin::probe::parse_cli(argc, argv);
  if (auto* exit = std::get_if<ovrin::probe::CliExit>(&parsed)) return exit->status;
  const auto& cli = std::get<ovrin::probe::Cli>(parsed);

  const auto env = ovrin::probe::resolve_env(cli);
  auto outcome = ovrin::probe::run_command(cli.command, env);
  std::fflush(stdout);
  if (!outcome) {
    std::cerr << outcome.error().report() << std::flush;
    return 1;
  }
  return 0;
}
