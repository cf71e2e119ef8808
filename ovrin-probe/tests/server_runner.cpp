#include "server_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

extern char** environ;

namespace ovrin::probe::testing {
namespace {

using namespace std::chrono_literals;

bool exited_within(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

tl::expected<ServerRun, std::string> ServerRun::start(const std::filesystem::path& log,
                                                      std::vector<std::string> extra_args) {
  std::vector<std::string> args{OVRIN_SERVER_PATH, "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return tl::unexpected(std::string("cannot start ") + OVRIN_SERVER_PATH);
  ServerRun run(pid, log);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto text = run.log();
    const auto at = text.find("local=127.0.0.1:");
    if (at != std::string::npos) {
      const auto end = text.find_first_not_of("0123456789", at + 16);
      if (end != std::string::npos) {
        run.address_ = text.substr(at + 6, end - at - 6);
        return run;
      }
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      run.pid_ = -1;
      return tl::unexpected("the server ended before listening: " + text);
    }
    std::this_thread::sleep_for(10ms);
  }
  return tl::unexpected("no listening line: " + run.log());
}

ServerRun::ServerRun(ServerRun&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), log_(std::move(other.log_)), address_(std::move(other.address_)) {}

ServerRun::~ServerRun() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!exited_within(pid_, 5s)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServerRun::log() const {
  std::ifstream in(log_);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ovrin::probe::testing
