#include "sshd-fixture/sshd.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace ovrin::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

bool loopback_port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

tl::expected<std::unique_ptr<Sshd>, std::string> Sshd::start(const std::filesystem::path& dir,
                                                             const std::vector<std::string>& set_env) {
  const std::string sshd = "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) != 0) return tl::unexpected(std::string("sshd is not installed"));
  ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
  for (const char* key : {"host_key", "user_key"}) {
    const auto cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + (dir / key).string() + "'";
    if (std::system(cmd.c_str()) != 0) return tl::unexpected("failed: " + cmd);
  }
  std::filesystem::copy_file(dir / "user_key.pub", dir / "authorized_keys",
                             std::filesystem::copy_options::overwrite_existing);
  std::unique_ptr<Sshd> server(new Sshd(dir, free_port()));
  {
    std::ofstream config(dir / "sshd_config");
    config << "Port " << server->port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir / "host_key").string()
           << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
           << "\nPidFile " << (dir / "sshd.pid").string()
           << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no"
           << "\nPermitRootLogin prohibit-password\n";
    if (!set_env.empty()) {
      config << "SetEnv";
      for (const auto& assignment : set_env) config << ' ' << assignment;
      config << '\n';
    }
  }
  const std::string config_path = (dir / "sshd_config").string();
  const std::string log_path = (dir / "sshd.log").string();
  server->pid_ = ::fork();
  if (server->pid_ == 0) {
    ::execl(sshd.c_str(), sshd.c_str(), "-D", "-f", config_path.c_str(), "-E", log_path.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !loopback_port_open(server->port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!loopback_port_open(server->port_)) return tl::unexpected("sshd did not start; see " + log_path);
  return server;
}

Sshd::~Sshd() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::vector<std::string> Sshd::client_args(const std::filesystem::path& known_hosts) const {
  return {"-F", "/dev/null", "-p", std::to_string(port_), "-i", user_key().string(), "-o", "IdentitiesOnly=yes",
          "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + known_hosts.string(), "-o", "LogLevel=ERROR"};
}

}  // namespace ovrin::testing
