#include "display_env.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include "process.hpp"

namespace ovrin::ui::testing {
namespace {

// Starts `argv` and returns it with the first line it writes on descriptor `fd`.
std::pair<transport::ChildProcess, std::string> spawn_reporting(const std::vector<std::string>& argv, int fd) {
  const auto spawned = spawn_piped_fd(argv, fd, true);
  transport::ChildProcess child(spawned.pid);
  std::string line;
  char c = 0;
  while (::read(spawned.read_end, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(spawned.read_end);
  if (line.empty()) throw std::runtime_error(argv[0] + " did not start");
  return {std::move(child), line};
}

}  // namespace

DisplayEnv::DisplayEnv() {
  auto [xvfb, number] =
      spawn_reporting({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, 3);
  xvfb_ = std::move(xvfb);
  display_ = ":" + number;
  // An abstract socket: the bus ends with the test process, killed, and a socket file
  // in /tmp would stay behind for every test run.
  const auto bus_name = "ovrin-test-bus-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  auto [dbus, address] = spawn_reporting(
      {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:abstract=" + bus_name}, 1);
  dbus_ = std::move(dbus);
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GSK_RENDERER", "cairo", 1);
  ::setenv("GTK_A11Y", "none", 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

std::string run_tool(const std::vector<std::string>& argv) {
  const auto spawned = spawn_piped_fd(argv, STDOUT_FILENO, false);
  auto out = read_to_end(spawned.read_end);
  int status = 0;
  ::waitpid(spawned.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return out;
}

}  // namespace ovrin::ui::testing
