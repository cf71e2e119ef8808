#pragma once
// Child processes and loopback listeners for the window tests and the window benchmark.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovrin::ui::testing {

struct Spawned {
  pid_t pid = -1;
  int read_end = -1;  // what the child writes to its descriptor `fd`
};

// Starts `argv` (looked up through PATH) with its descriptor `fd` on a pipe. Its standard
// output, unless that is `fd`, and its standard error go to the null device when `quiet`.
[[nodiscard]] Spawned spawn_piped_fd(const std::vector<std::string>& argv, int fd, bool quiet);

// Everything readable from `fd` until end of file; closes it.
[[nodiscard]] std::string read_to_end(int fd);

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};
[[nodiscard]] Listener listen_loopback();

}  // namespace ovrin::ui::testing
