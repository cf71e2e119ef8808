// ovrin-probe: checks that this machine can run ovrin, one subcommand at a time.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <ovrin-log/log.hpp>

#include "cli.hpp"
#include "dispatch.hpp"

int main(int argc, char** argv) {
  // A report piped into a reader that stops early must not kill the probe mid-check.
  std::signal(SIGPIPE, SIG_IGN);
  // The codec checks allocate and free picture-sized buffers for every frame; keep freed
  // memory for the next frame instead of handing it back to the system each time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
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
