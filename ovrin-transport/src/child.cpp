#include "ovrin-transport/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ovrin-fd/unique_fd.hpp"

extern char** environ;

namespace ovrin::transport {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

using Fd = ovrin::fd::UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(TransportError::io(errno_code(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's attribute and file-action objects with their destroy calls.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The parent may ignore SIGPIPE or block signals; the child must not inherit that.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<ChildProcess> spawn(const std::vector<std::string>& argv, SpawnSetup& setup) {
  if (argv.empty()) return tl::unexpected(TransportError::io(errno_code(EINVAL)));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: exec's signature
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return tl::unexpected(TransportError::io(errno_code(rc)));
  return ChildProcess(pid);
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

std::optional<int> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  pid_ = -1;
  return status;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  return r < 0 ? -1 : status;
}

Result<PipedChild> spawn_piped(const asio::any_io_executor& executor, const std::vector<std::string>& argv) {
  auto in = make_pipe();
  if (!in) return tl::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return tl::unexpected(out.error());

  SpawnSetup setup;
  // dup2 onto 0 and 1 clears close-on-exec there; the originals close at exec.
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  auto process = spawn(argv, setup);
  if (!process) return tl::unexpected(process.error());
  in->read.reset();
  out->write.reset();

  auto write = WriteHalf::from_fd(executor, in->write.release());
  if (!write) return tl::unexpected(write.error());
  auto read = ReadHalf::from_fd(executor, out->read.release());
  if (!read) return tl::unexpected(read.error());
  return PipedChild{std::move(*process), std::move(*read), std::move(*write)};
}

Result<std::string> run_capturing_stdout(const std::vector<std::string>& argv) {
  auto out = make_pipe();
  if (!out) return tl::unexpected(out.error());

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto process = spawn(argv, setup);
  if (!process) return tl::unexpected(process.error());
  out->write.reset();

  std::string captured;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(out->read.get(), block, sizeof block);
    if (n > 0) {
      captured.append(block, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  process->wait();
  return captured;
}

}  // namespace ovrin::transport
