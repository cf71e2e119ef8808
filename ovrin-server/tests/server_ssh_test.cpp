// The server started the way the desktop client starts it: through ssh with --stdio.
// The test runs Debian's sshd on a loopback port with throwaway host and user keys.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <hypr-sim/sim_process.hpp>

#include "harness.hpp"

namespace ovrin::server::testing {
namespace {

using proto::ClientMsg;
using proto::ServerMsg;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// sshd in the foreground, stopped by its process id.
class Sshd {
 public:
  Sshd(const std::filesystem::path& dir, const hypr::sim::SimProcess& sim) : port_(free_port()) {
    ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
    for (const char* key : {"host_key", "user_key"}) {
      const auto cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + (dir / key).string() + "'";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::filesystem::copy_file(dir / "user_key.pub", dir / "authorized_keys");
    std::ofstream config(dir / "sshd_config");
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir / "host_key").string()
           << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
           << "\nPidFile " << (dir / "sshd.pid").string()
           << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no"
           << "\nPermitRootLogin prohibit-password\n"
           // The remote login finds the stand-in where the desktop session would be.
           << "SetEnv XDG_RUNTIME_DIR=" << sim.runtime_dir().string()
           << " OVRIN_RENDER_NODE=/nonexistent/renderD128 OVRIN_LOG=info NO_COLOR=1\n";
    config.close();
    const std::string sshd = "/usr/sbin/sshd";
    const std::string config_path = (dir / "sshd_config").string();
    const std::string log_path = (dir / "sshd.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(sshd.c_str(), sshd.c_str(), "-D", "-f", config_path.c_str(), "-E", log_path.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  ~Sshd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST(ServerOverSsh, StreamsThroughSshStdio) {
  if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "sshd is not installed";
  auto sim = hypr::sim::SimProcess::start(
      {"--output", "DP-1,320x240", "--capture-picture", "still", "--global",
       "ext_output_image_capture_source_manager_v1", "--global", "ext_image_copy_capture_manager_v1", "--global",
       "zwp_virtual_keyboard_manager_v1", "--global", "zwlr_virtual_pointer_manager_v1"});
  ASSERT_TRUE(sim) << sim.error();
  auto dir = hypr::sim::TempDir::create("ovrin-ssh-test");
  ASSERT_TRUE(dir) << dir.error();
  Sshd sshd(dir->path(), *sim);
  ASSERT_TRUE(port_open(sshd.port())) << "sshd did not start";

  const auto key = (dir->path() / "user_key").string();
  auto client = Client::over_ssh("localhost",
                                 {"-F", "/dev/null", "-p", std::to_string(sshd.port()), "-i", key, "-o",
                                  "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                                  "UserKnownHostsFile=" + (dir->path() / "known_hosts").string(), "-o",
                                  "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR"},
                                 server_path(), {});
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->send(good_hello()));
  auto ack = client->recv_until<ServerMsg::HelloAck>(10s);
  ASSERT_TRUE(ack) << client->last_error();
  EXPECT_EQ(ack->session.output, "DP-1");
  auto config = client->recv_until<ServerMsg::StreamConfig>();
  ASSERT_TRUE(config) << client->last_error();
  EXPECT_EQ(config->width, 320u);
  auto frame = client->recv_until<ServerMsg::VideoFrame>();
  ASSERT_TRUE(frame) << client->last_error();
  EXPECT_TRUE(frame->keyframe);
  ASSERT_TRUE(client->send(ClientMsg::Goodbye{}));
  EXPECT_TRUE(client->closed_within(5s)) << "the server ends the session on Goodbye";
}

}  // namespace
}  // namespace ovrin::server::testing
