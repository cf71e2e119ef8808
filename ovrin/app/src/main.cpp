// ovrin: the desktop client. One window, one tab per remote machine.

#include <variant>

#include <ovrin-log/log.hpp>
#include <ovrin-net/network_thread.hpp>
#include <ovrin-ui/application.hpp>
#include <ovrin-ui/cli.hpp>

int main(int argc, char** argv) {
  ovrin::net::ignore_sigpipe();
  ovrin::log::init_from_env(ovrin::log::Stream::Stdout);
  auto parsed = ovrin::ui::parse_cli(argc, argv);
  if (auto* exit = std::get_if<ovrin::ui::CliExit>(&parsed)) return exit->status;
  return ovrin::ui::run_application(std::move(std::get<ovrin::ui::Cli>(parsed)));
}
