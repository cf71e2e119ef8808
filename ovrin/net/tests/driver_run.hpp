#pragma once
// ovrin-net-driver run as a user would run it: by its full path, from a shell.

#include <string>

namespace ovrin::net::testing {

struct DriverRun {
  int status = -1;  // the exit status; -1 when the driver did not exit by itself
  std::string out;
  std::string err;
};

// Runs the driver with `args` (shell words) in an environment changed by `env` (shell
// assignments, may be empty).
[[nodiscard]] DriverRun run_driver(const std::string& env, const std::string& args);

}  // namespace ovrin::net::testing
