/*
 * Runs a private sshd on a loopback port for tests, with freshly generated host and user keys
 * inside a given directory. start writes the keys, the authorized key and a config file, then
 * forks sshd in the foreground. It treats the server as ready only once sshd's own log reports
 * listening on the chosen port, and it retries with a new port when sshd exits first. The
 * destructor terminates and reaps the process, and client_args builds the ssh options a client
 * needs to log in with the generated user key.
 */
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

// Binds to port 0, reads back the port the kernel assigned and closes the socket, so the port is
// free only at that moment.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether sshd's log says that it listens on `port`.
bool logged_listening(const std::filesystem::path& log, std::uint16_t port) {
  // Before sshd creates the log the stream fails to open, the loop reads nothing, and the result
  // is false.
  std::ifstream in(log);
  // The address and port must match what write_config puts in ListenAddress and Port.
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port) + ".";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(listening)) return true;  // sshd ends its lines with CR LF
  }
  return false;
}

// Rewrites sshd_config on each attempt with that attempt's port. It allows public-key login only,
// and StrictModes no keeps sshd from checking the permissions of the test directory. Each set_env
// entry is written as given on a single SetEnv line.
void write_config(const std::filesystem::path& dir, std::uint16_t port, const std::vector<std::string>& set_env) {
  std::ofstream config(dir / "sshd_config");
  config << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (dir / "host_key").string()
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

}  // namespace

tl::expected<std::unique_ptr<Sshd>, std::string> Sshd::start(const std::filesystem::path& dir,
                                                             const std::vector<std::string>& set_env) {
  const std::string sshd = "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) != 0) return tl::unexpected(std::string("sshd is not installed"));
  ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
  // Keys are made once, with no passphrase, and are shared by every port attempt.
  for (const char* key : {"host_key", "user_key"}) {
    const auto cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + (dir / key).string() + "'";
    if (std::system(cmd.c_str()) != 0) return tl::unexpected("failed: " + cmd);
  }
  // The user key's public half becomes the only authorized key.
  std::filesystem::copy_file(dir / "user_key.pub", dir / "authorized_keys",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string config_path = (dir / "sshd_config").string();
  const auto log_path = dir / "sshd.log";
  // sshd binds the port itself, so another process may take a port found free before sshd
  // does: only sshd's own log says the listener is ours, and a lost port is tried again
  // with another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt gets a fresh server; a failed one has pid_ -1, so destroying it at the end of
    // the iteration signals nothing.
    std::unique_ptr<Sshd> server(new Sshd(dir, free_port()));
    write_config(dir, server->port_, set_env);
    // Removing the old log keeps an earlier attempt's listening line from being read as this
    // one's.
    std::filesystem::remove(log_path);
    server->pid_ = ::fork();
    // In the child, -D keeps sshd in the foreground so pid_ stays the server's own process; if
    // exec fails, _exit(127) makes the parent see an early exit and move on.
    if (server->pid_ == 0) {
      ::execl(sshd.c_str(), sshd.c_str(), "-D", "-f", config_path.c_str(), "-E", log_path.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The time limit is a safety net: sshd either listens or exits on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (logged_listening(log_path, server->port_)) return server;
      int status = 0;
      // A reaped exit means sshd gave up, for example because the port was taken; pid_ -1 stops
      // the destructor from signalling a reaped pid.
      if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
        server->pid_ = -1;
        break;
      }
      // On timeout the server is dropped and its destructor terminates sshd.
      if (std::chrono::steady_clock::now() > deadline) {
        return tl::unexpected("sshd did not start; see " + log_path.string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return tl::unexpected("sshd exited before listening; see " + log_path.string());
}

Sshd::~Sshd() {
  // Zero or negative means sshd was never started or has already been reaped.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// -F /dev/null ignores any user ssh config, IdentitiesOnly limits authentication to the generated
// key, and BatchMode prevents prompts. The caller supplies the known-hosts file and the host to
// connect to.
std::vector<std::string> Sshd::client_args(const std::filesystem::path& known_hosts) const {
  return {"-F", "/dev/null", "-p", std::to_string(port_), "-i", user_key().string(), "-o", "IdentitiesOnly=yes",
          "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + known_hosts.string(), "-o", "LogLevel=ERROR"};
}

}  // namespace ovrin::testing
