#pragma once
// A child process that is killed and reaped when its handle is dropped, so a client
// that reconnects again and again leaves neither processes nor zombies behind.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ovrin-transport/error.hpp"
#include "ovrin-transport/stream.hpp"

namespace ovrin::transport {

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps the child unless it has been reaped already.
  ~ChildProcess() { kill(); }

  // The process id, or -1 once the child has been reaped.
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Kills and reaps the child; does nothing once it has been reaped.
  void kill();
  // Reaps the child if it has exited and returns its wait status; nothing while it runs.
  [[nodiscard]] std::optional<int> try_wait();
  // Waits for the child to exit and returns its wait status (-1 once it was reaped).
  int wait();

 private:
  pid_t pid_ = -1;
};

// A running child whose standard input and output are pipes tied into the runtime.
struct PipedChild {
  ChildProcess process;
  ReadHalf stdout_half;  // the child's standard output
  WriteHalf stdin_half;  // the child's standard input
};

// Starts `argv[0]`, looked up through PATH, with the arguments `argv[1..]`; its standard
// input and output are pipes, its standard error is this process's. The child starts
// with default signal dispositions and an empty signal mask.
[[nodiscard]] Result<PipedChild> spawn_piped(const asio::any_io_executor& executor,
                                             const std::vector<std::string>& argv);

// Runs `argv` with standard input and standard error on the null device, waits for it
// to exit and returns what it wrote to standard output. A blocking call.
[[nodiscard]] Result<std::string> run_capturing_stdout(const std::vector<std::string>& argv);

// The same without blocking the runtime: the child's standard output is read on the
// caller's executor. Abandoning the wait (dropping the coroutine) kills the child.
[[nodiscard]] asio::awaitable<Result<std::string>> capture_stdout(std::vector<std::string> argv);

}  // namespace ovrin::transport
