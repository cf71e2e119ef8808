#pragma once
// Test helpers: throw-away runtime directories and a minimal compositor command socket that
// records exactly what each connection sent.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hypr::ipc::testing {

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable and restores it when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What one connection delivered before the reply.
struct Received {
  std::string command;
  // The client shut down its write side (or closed) right after the command.
  bool write_side_closed = false;
};

// Listens on `socket_path` and serves connections one after another on its own thread.
// `answer` gives the reply for a command, or nothing to keep the connection open without
// answering until the client goes away. Connections that send nothing are not recorded.
class FakeHyprland {
 public:
  using Answer = std::function<std::optional<std::string>(std::string_view command)>;

  FakeHyprland(std::filesystem::path socket_path, Answer answer);
  ~FakeHyprland();
  FakeHyprland(const FakeHyprland&) = delete;
  FakeHyprland& operator=(const FakeHyprland&) = delete;

  [[nodiscard]] std::vector<Received> received() const;

 private:
  void serve();
  void serve_one(int fd);

  std::filesystem::path socket_path_;
  Answer answer_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::thread thread_;
};

// Creates a socket file at `path` that nobody listens on, as a crashed compositor leaves it.
void make_dead_socket(const std::filesystem::path& path);

// Sets a path's own modification time (not following symbolic links).
void set_mtime(const std::filesystem::path& path, long seconds, long nanoseconds = 0);

void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace hypr::ipc::testing
