// The server started the way the desktop client starts it: through ssh with --stdio.
// The test runs Debian's sshd on a loopback port with throwaway host and user keys.

#include <unistd.h>

#include <gtest/gtest.h>

#include <hypr-sim/sim_process.hpp>
#include <sshd-fixture/sshd.hpp>

#include "harness.hpp"

namespace ovrin::server::testing {
namespace {

using proto::ClientMsg;
using proto::ServerMsg;

TEST(ServerOverSsh, StreamsThroughSshStdio) {
  if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "sshd is not installed";
  auto sim = hypr::sim::SimProcess::start(
      {"--output", "DP-1,320x240", "--capture-picture", "still"});
  ASSERT_TRUE(sim) << sim.error();
  auto dir = hypr::sim::TempDir::create("ovrin-ssh-test");
  ASSERT_TRUE(dir) << dir.error();
  // The remote login finds the stand-in where the desktop session would be.
  auto sshd = ovrin::testing::Sshd::start(
      dir->path(), {"XDG_RUNTIME_DIR=" + sim->runtime_dir().string(), "OVRIN_RENDER_NODE=/nonexistent/renderD128",
                    "OVRIN_LOG=info", "NO_COLOR=1"});
  ASSERT_TRUE(sshd) << sshd.error();

  auto ssh_args = (*sshd)->client_args(dir->path() / "known_hosts");
  ssh_args.insert(ssh_args.end(), {"-o", "StrictHostKeyChecking=no"});
  auto client = Client::over_ssh("localhost", ssh_args, server_path(), {});
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->send(good_hello()));
  auto ack = client->recv_until<ServerMsg::HelloAck>();
  ASSERT_TRUE(ack) << client->last_error();
  EXPECT_EQ(ack->session.output, "DP-1");
  auto config = client->recv_until<ServerMsg::StreamConfig>();
  ASSERT_TRUE(config) << client->last_error();
  EXPECT_EQ(config->width, 320u);
  auto frame = client->recv_until<ServerMsg::VideoFrame>();
  ASSERT_TRUE(frame) << client->last_error();
  EXPECT_TRUE(frame->keyframe);
  ASSERT_TRUE(client->send(ClientMsg::Goodbye{}));
  EXPECT_TRUE(client->closed_within()) << "the server ends the session on Goodbye";
}

}  // namespace
}  // namespace ovrin::server::testing
