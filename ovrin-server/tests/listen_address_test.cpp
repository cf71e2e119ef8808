/*
 * Tests listen-address handling and Failure text. resolve_listen_address turns "host:port" text
 * into endpoints. check_listen_addresses then accepts them only when they are loopback, unless its
 * second argument allows remote access. Failure chains context strings around a root message.
 */
#include <gtest/gtest.h>

#include "failure.hpp"
#include "listen_address.hpp"

namespace ovrin::server {
namespace {

TEST(ListenAddress, OnlyLoopbackPassesWithoutAllowRemote) {
  struct Case {
    const char* text;
    bool allowed;
  };
  // Any 127.x.y.x address and [::1] count as loopback, and port 0 resolves. The IPv4-mapped
  // loopback form is refused.
  for (const Case c : {Case{"127.0.0.1:9000", true}, Case{"127.1.2.3:0", true}, Case{"[::1]:9000", true},
                       Case{"0.0.0.0:9000", false}, Case{"[::]:9000", false}, Case{"[::ffff:127.0.0.1]:9000", false},
                       Case{"192.0.2.1:9000", false}}) {
    SCOPED_TRACE(c.text);
    auto endpoints = resolve_listen_address(c.text);
    ASSERT_TRUE(endpoints.has_value()) << endpoints.error().full_text();
    auto checked = check_listen_addresses(*endpoints, false);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(checked.error().message(),
                "unauthenticated --listen requires a loopback address; use --allow-remote to expose the desktop "
                "to the network");
    }
    // With remote access allowed, every resolved address passes.
    EXPECT_TRUE(check_listen_addresses(*endpoints, true).has_value());
  }
}

TEST(ListenAddress, LocalhostResolvesToLoopbackOnly) {
  auto endpoints = resolve_listen_address("localhost:9000");
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().full_text();
  EXPECT_TRUE(check_listen_addresses(*endpoints, false).has_value());
}

TEST(ListenAddress, TextWithoutHostOrPortFails) {
  // A missing host, a missing port, a bracketed address without a port and an unresolvable name
  // all fail to resolve.
  for (const char* text : {"9000", ":9000", "127.0.0.1:", "[::1]", "no-such-host.invalid:9000"}) {
    EXPECT_FALSE(resolve_listen_address(text).has_value()) << text;
  }
}

// message is the outermost context, and full_text joins outer to inner with ": ". report lists the
// inner texts under "Caused by:", indented by four spaces. A failure with no context reports only
// its error line.
TEST(Failure, JoinsContextsOutermostFirstAndReportsCauses) {
  auto failure = Failure("connection refused").context("connect to /run/hypr/x/.socket.sock").context(
      "find Hyprland instance");
  EXPECT_EQ(failure.message(), "find Hyprland instance");
  EXPECT_EQ(failure.full_text(), "find Hyprland instance: connect to /run/hypr/x/.socket.sock: connection refused");
  EXPECT_EQ(failure.report(),
            "Error: find Hyprland instance\n\nCaused by:\n    connect to /run/hypr/x/.socket.sock\n"
            "    connection refused\n");
  EXPECT_EQ(Failure("plain").report(), "Error: plain\n");
}

}  // namespace
}  // namespace ovrin::server
