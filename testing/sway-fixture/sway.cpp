/*
 * Starts a headless sway compositor for a test and tells clients where its Wayland socket is.
 * start finds sway on PATH and prepares temporary runtime and log directories. When running as
 * root, it hands the runtime directory to uid kNobody and launches sway through setpriv. sway is
 * spawned with a fixed environment, and start polls until a wayland-* socket appears in the
 * runtime directory, or reports why it failed through `why`. The destructor stops sway and prints
 * its log if the current test has failed.
 */
#include "sway-fixture/sway.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace ovrin::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The uid and gid that sway runs as when the tests run as root.
constexpr uid_t kNobody = 65534;

// A file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// PATH entries are tried in order and the first executable match wins; /usr/bin:/bin stands in
// when PATH is unset.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const auto candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::unique_ptr<Sway> Sway::start(std::string& why) {
  const auto sway = find_program("sway");
  if (!sway) {
    why = "sway is not installed";
    return nullptr;
  }
  auto self = std::unique_ptr<Sway>(new Sway);
  // The runtime directory becomes both XDG_RUNTIME_DIR and HOME. The log sits elsewhere because
  // spawn file actions open it in the child before exec, so it is opened with the caller's own
  // rights rather than nobody's.
  auto runtime = hypr::sim::TempDir::create("sway-run");
  auto logs = hypr::sim::TempDir::create("sway-log");
  if (!runtime || !logs) {
    why = "no temporary directory";
    return nullptr;
  }
  self->runtime_ = std::move(*runtime);
  self->logs_ = std::move(*logs);
  const bool root = geteuid() == 0;
  // sway running as nobody must be able to create its socket in this directory.
  if (root && chown(self->runtime_->path().c_str(), kNobody, kNobody) != 0) {
    why = fmt::format("cannot hand the runtime directory to uid {}: {}", kNobody, std::strerror(errno));
    return nullptr;
  }
  const auto config = self->runtime_->path() / "config";
  // A single 1280x720 headless output and no Xwayland. chmod 0644 lets nobody read the file even
  // when root created it.
  std::ofstream(config) << "output HEADLESS-1 resolution 1280x720\nxwayland disable\ndefault_border none\n";
  chmod(config.c_str(), 0644);
  self->log_path_ = self->logs_->path() / "sway.log";

  std::vector<std::string> args;
  if (root) {
    const auto setpriv = find_program("setpriv");
    if (!setpriv) {
      why = "sway refuses root and setpriv is missing";
      return nullptr;
    }
    // setpriv sets the real and effective uid and gid to nobody and drops supplementary groups,
    // then execs sway with the arguments that follow.
    args = {*setpriv, fmt::format("--reuid={}", kNobody), fmt::format("--regid={}", kNobody), "--clear-groups"};
  }
  args.insert(args.end(), {*sway, "-c", config.string()});
  const auto dir = self->runtime_->path().string();
  // The environment is replaced, not inherited: wlroots uses its headless backend, the software
  // pixman renderer and no input devices.
  std::vector<std::string> env{"PATH=/usr/bin:/bin",
                               "XDG_RUNTIME_DIR=" + dir,
                               "HOME=" + dir,
                               "WLR_BACKENDS=headless",
                               "WLR_RENDERER=pixman",
                               "WLR_LIBINPUT_NO_DEVICES=1"};
  // argv and envp point into the args and env strings, which must stay alive through posix_spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null, stdout truncates the log, and stderr is duplicated onto the same
  // log.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, self->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawn does not search PATH, so argv[0] is the full path from find_program; rc is an
  // error number, not errno.
  const int rc = posix_spawn(&self->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // -1 keeps the destructor from signalling a process that never started.
    self->pid_ = -1;
    why = fmt::format("cannot run sway: {}", std::strerror(rc));
    return nullptr;
  }
  // Ready once its Wayland socket exists (it is created before sway starts serving,
  // and clients' requests wait until it does).
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    int status = 0;
    // Checking for an exit first means a crashing sway is reported at once, with its raw wait
    // status and log, instead of after the full 10 s.
    if (waitpid(self->pid_, &status, WNOHANG) == self->pid_) {
      self->pid_ = -1;
      why = fmt::format("sway exited at start (status {}):\n{}", status, read_file(self->log_path_));
      return nullptr;
    }
    for (const auto& entry : fs::directory_iterator(self->runtime_->path())) {
      const auto name = entry.path().filename().string();
      // sway's lock file shares the wayland- prefix, so both the .lock suffix and the socket type
      // are checked.
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) {
        self->socket_ = entry.path().string();
        return self;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  // Returning nullptr destroys self, whose destructor stops the still-running sway.
  why = fmt::format("sway made no Wayland socket within 10 s:\n{}", read_file(self->log_path_));
  return nullptr;
}

Sway::~Sway() {
  // SIGTERM first, then up to 3 s of polling, then SIGKILL and a blocking wait so the child is
  // always reaped.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 3s;
    int status = 0;
    // waitpid returns 0 while the child runs; a reaped pid or an error ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // The log is shown only for a failing test; log_path_ is empty if start gave up before setting
  // it.
  if (::testing::Test::HasFailure() && !log_path_.empty()) {
    std::cerr << "---- sway log ----\n" << read_file(log_path_) << "---- end of sway log ----\n";
  }
}

}  // namespace ovrin::testing
