/*
 * Starts child processes with posix_spawnp, which searches PATH, and holds each one's pid in a
 * ChildProcess that can kill and reap it. Every spawn resets all signal dispositions to default
 * and clears the signal mask in the child. spawn_piped connects the child's standard input and
 * output to pipes wrapped as asio halves. The capture functions send standard input and standard
 * error to the null device and collect standard output until end of file, either blocking or as a
 * coroutine, then reap the child.
 */
#include "ovrin-transport/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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
  // O_CLOEXEC is set atomically with the pipe, so a spawn running on another thread cannot inherit
  // these ends.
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
  // An empty argv fails with EINVAL before anything runs.
  if (argv.empty()) return tl::unexpected(TransportError::io(errno_code(EINVAL)));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: exec's signature
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, so rc itself becomes the error
  // code; the child gets this process's environment.
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return tl::unexpected(TransportError::io(errno_code(rc)));
  return ChildProcess(pid);
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object held is killed and reaped before the other's pid is taken; the other
    // is left with -1 so it no longer refers to the child.
    kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void ChildProcess::kill() {
  // A pid of -1, after reaping or moving away, makes this a no-op; the blocking wait after SIGKILL
  // keeps the child from staying a zombie.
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
  // Zero means the child is still running; any other result drops the pid so it is never waited
  // for twice.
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
  // The pid is dropped even when waitpid fails; the result is -1 then, otherwise the raw status
  // for WIFEXITED and the like.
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
  // The parent closes the child's ends at once, so the child's output reaches end of file when the
  // child closes it, and the child sees end of file on its input once the write half closes.
  in->read.reset();
  out->write.reset();

  auto write = WriteHalf::from_fd(executor, in->write.release());
  if (!write) return tl::unexpected(write.error());
  auto read = ReadHalf::from_fd(executor, out->read.release());
  if (!read) return tl::unexpected(read.error());
  return PipedChild{std::move(*process), std::move(*read), std::move(*write)};
}

// Starts `argv` with standard input and standard error on the null device and its
// standard output on a pipe, whose read end is returned.
Result<std::pair<ChildProcess, Fd>> spawn_with_stdout_pipe(const std::vector<std::string>& argv) {
  auto out = make_pipe();
  if (!out) return tl::unexpected(out.error());

  SpawnSetup setup;
  // With input on the null device, a child that reads sees end of file at once instead of taking
  // this process's input.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto process = spawn(argv, setup);
  if (!process) return tl::unexpected(process.error());
  out->write.reset();
  return std::pair{std::move(*process), std::move(out->read)};
}

Result<std::string> run_capturing_stdout(const std::vector<std::string>& argv) {
  auto started = spawn_with_stdout_pipe(argv);
  if (!started) return tl::unexpected(started.error());
  auto& [process, read] = *started;

  std::string captured;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(read.get(), block, sizeof block);
    if (n > 0) {
      captured.append(block, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // The exit status is not looked at, so a command that fails still yields whatever it printed.
  process.wait();
  return captured;
}

asio::awaitable<Result<std::string>> capture_stdout(std::vector<std::string> argv) {
  auto started = spawn_with_stdout_pipe(argv);
  if (!started) co_return tl::unexpected(started.error());
  auto& [process, read] = *started;
  // The descriptor is handed to the ReadHalf, which closes it even when from_fd fails.
  auto half = ReadHalf::from_fd(co_await asio::this_coro::executor, read.release());
  if (!half) co_return tl::unexpected(half.error());
  std::string captured;
  char block[4096];
  for (;;) {
    auto [ec, n] = co_await half->stream().async_read_some(asio::buffer(block),
                                                            asio::experimental::as_tuple(asio::use_awaitable));
    captured.append(block, n);
    // Given up by the caller: the child is killed with its handle.
    if (ec == asio::error::operation_aborted) co_return tl::unexpected(TransportError::io(ec));
    if (ec) break;  // end of file, or the pipe failed: what came so far is the answer
  }
  // The child has closed its output; it is exiting.
  process.wait();
  co_return captured;
}

}  // namespace ovrin::transport
