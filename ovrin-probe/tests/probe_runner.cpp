/*
 * Runs the probe binary as a child process for the tests. ProbeRun spawns it with stdout and
 * stderr on pipes, and finish drains both until they close or a deadline passes, then reaps the
 * child. The destructor kills and reaps a child that finish did not reap. The remaining helpers
 * build the render-node error text and split output into lines.
 */
#include "probe_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <stdexcept>
#include <system_error>

// The child inherits this process's environment, including any variables a test set or unset
// before spawning.
extern char** environ;

namespace ovrin::probe::testing {

ProbeRun::ProbeRun(std::vector<std::string> args) {
  args.insert(args.begin(), OVRIN_PROBE_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends out of the child, except the dup2 copies on descriptors 1
  // and 2, which stay open across exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn");
}

ProbeRun::~ProbeRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

ProbeOutcome ProbeRun::finish(std::chrono::milliseconds timeout) {
  ProbeOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<pollfd, 2> fds{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
  int open = 2;
  // Both pipes are drained together, so the child never blocks on a full pipe while the other one
  // is being waited on.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed, and waitpid below reaps it. The status then becomes
    // minus the signal number, -9.
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    // A poll timeout or error loops back to recheck the deadline.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // End of file or a read error stops polling this pipe, because poll ignores a negative fd.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return outcome;
}

ProbeOutcome run_probe(std::vector<std::string> args) { return ProbeRun(std::move(args)).finish(); }

std::string missing_render_node_text(const std::filesystem::path& render_node) {
  std::error_code ec;
  // An error opening or walking /dev/dri ends the loop, so a missing directory gives the no-node
  // text.
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) {
      return "cannot open the render node " + render_node.string();
    }
  }
  return "no DRM render node under /dev/dri";
}

// A last line without a newline is kept, and a trailing newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ovrin::probe::testing
