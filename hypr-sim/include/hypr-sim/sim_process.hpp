#pragma once
// Test fixture: runs hypr-sim as a child process in a private runtime directory.
//
//   auto sim = hypr::sim::SimProcess::start({"--output", "DP-1,1920x1080,scale=1.25"});
//   ASSERT_TRUE(sim) << sim.error();
//   hypr::sim::ScopedEnv env = sim->client_env();   // XDG_RUNTIME_DIR etc. for this process
//   ... talk to sim->display() / sim->instance_dir() ...
//   auto seen = sim->requests("wl_output", "release");
//
// The stand-in's standard error goes to a log file; when the current test has failed by
// the time the SimProcess is destroyed, that log is printed. Stopping is by process id:
// SIGTERM, then SIGKILL after a grace period. The private runtime directory is removed
// unless it was handed in by the caller (to run several stand-ins side by side). The
// stand-in is killed when the thread that started it ends, so a test process that aborts
// or is killed leaves none behind.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "hypr-sim/options.hpp"

namespace hypr::sim {

// A temporary directory, mode 0700, removed with everything in it on destruction.
class TempDir {
 public:
  [[nodiscard]] static tl::expected<TempDir, std::string> create(std::string_view prefix = "hypr-sim");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  TempDir() = default;
  std::filesystem::path path_;
};

// Sets and unsets environment variables, restoring the previous values on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(ScopedEnv&& other) noexcept;
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

struct SimStart {
  std::vector<std::string> args;  // extra command-line arguments
  // Shared runtime directory (not removed by the fixture); a private one when absent.
  std::optional<std::filesystem::path> runtime_dir;
  // A safety net only: start() returns once the stand-in is ready, and a sanitizer build
  // on a loaded machine was seen to need more than 10 s.
  std::chrono::milliseconds ready_timeout{60000};
};

class SimProcess {
 public:
  [[nodiscard]] static tl::expected<SimProcess, std::string> start(SimStart how);
  [[nodiscard]] static tl::expected<SimProcess, std::string> start(std::vector<std::string> args = {}) {
    SimStart how;
    how.args = std::move(args);
    return start(std::move(how));
  }

  SimProcess(SimProcess&& other) noexcept;
  SimProcess& operator=(SimProcess&&) = delete;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::string& signature() const { return signature_; }
  [[nodiscard]] const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  [[nodiscard]] std::filesystem::path display_path() const { return runtime_dir_ / display_; }
  [[nodiscard]] std::filesystem::path instance_dir() const { return runtime_dir_ / "hypr" / signature_; }
  [[nodiscard]] const std::filesystem::path& record_path() const { return record_path_; }
  [[nodiscard]] const std::filesystem::path& log_path() const { return log_path_; }

  // Environment for a client of this stand-in: XDG_RUNTIME_DIR set, WAYLAND_DISPLAY and
  // HYPRLAND_INSTANCE_SIGNATURE unset (discovery finds the instance itself).
  [[nodiscard]] ScopedEnv client_env() const;

  // Every record line so far, parsed.
  [[nodiscard]] std::vector<nlohmann::json> record() const;
  // The record lines of one interface (and request, when given).
  [[nodiscard]] std::vector<nlohmann::json> requests(std::string_view interface,
                                                     std::string_view request = {}) const;
  // For requests sent from another thread or process: polls the record until `count`
  // matching lines are there or `timeout` has passed; returns what it found either way.
  [[nodiscard]] std::vector<nlohmann::json> wait_for_requests(
      std::string_view interface, std::string_view request, std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  // The IPC commands received, in order.
  [[nodiscard]] std::vector<std::string> ipc_commands() const;
  // The stand-in's control socket (see hypr-sim --help).
  [[nodiscard]] std::filesystem::path control_path() const { return instance_dir() / kControlSocketName; }
  // Sends one control command on its own connection and returns the reply line (without
  // its newline), or the socket's failure.
  [[nodiscard]] tl::expected<std::string, std::string> control(std::string_view command) const;

  // The stand-in's log (its standard error) so far.
  [[nodiscard]] std::string log() const;

  // SIGTERM, wait; SIGKILL after `grace` (a safety net: a sanitizer build's exit on a loaded
  // machine can take seconds). Returns the exit status (as waitpid reports it)
  // or nothing when the process was already reaped.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(30000));
  // SIGKILL at once: the instance directory stays behind like a crashed compositor's.
  void kill();

 private:
  SimProcess() = default;
  std::optional<TempDir> private_dir_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path record_path_;
  std::filesystem::path log_path_;
  std::string display_;
  std::string signature_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace hypr::sim
