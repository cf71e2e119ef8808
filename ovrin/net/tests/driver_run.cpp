/*
 * Runs the built driver through a shell and collects its exit status, standard output read from a
 * pipe, and standard error redirected to a file in a temporary directory.
 */
#include "driver_run.hpp"

#include <sys/wait.h>

#include <cstdio>

#include "clipboard_support.hpp"

namespace ovrin::net::testing {

DriverRun run_driver(const std::string& env, const std::string& args) {
  const clipboard::testing::TempDir dir;
  const auto err_path = dir.path() / "stderr";
  const auto command = env + " " + std::string(DRIVER_PATH) + " " + args + " 2>" + err_path.string();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  DriverRun run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  // A signal or other abnormal end leaves status at -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = clipboard::testing::read_file(err_path);
  return run;
}

}  // namespace ovrin::net::testing
