#include "program.hpp"

#include <unistd.h>

#include <csignal>
#include <iostream>

#include <ovrin-log/log.hpp>

#include "cli.hpp"
#include "failure.hpp"
#include "serve.hpp"
#include "session/session_options.hpp"

namespace ovrin::server {

int server_main(int argc, char** argv, EncoderSources encoders) {
  // A write to a closed pipe or socket must fail with an error the session reports,
  // not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
  const auto& cli = std::get<Cli>(parsed);

  ovrin::log::init_from_env();

  auto fail = [](const Failure& failure) {
    std::cerr << failure.report() << std::flush;
    return 1;
  };
  if (cli.stdio && ::isatty(STDOUT_FILENO) == 1) {
    return fail(Failure("--stdio requires stdout to be a pipe (it is a terminal)"));
  }

  auto options = build_session_options(cli);
  auto result = run_server(std::move(options), cli.listen, cli.allow_remote, std::move(encoders));
  if (!result) return fail(result.error());
  return 0;
}

}  // namespace ovrin::server
