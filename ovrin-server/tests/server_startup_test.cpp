// The server program from outside: exit statuses and texts, the handshake's refusals and
// the host's shutdown before a Hello. None of these needs a compositor.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <hypr-sim/sim_process.hpp>
#include <ovrin-proto/cbor.hpp>

#include "harness.hpp"

namespace ovrin::server::testing {
namespace {

using proto::ChromaMode;
using proto::ClientMsg;
using proto::ServerMsg;

// A private runtime directory with no compositor in it, and a log file.
struct Scratch {
  // Each Scratch creates its own temporary directory, which serves as the runtime directory with
  // no compositor in it and also holds the log file.
  hypr::sim::TempDir dir = *hypr::sim::TempDir::create("ovrin-server-test");
  hypr::sim::ScopedEnv env;
  Scratch() {
    // With the Hyprland signature and the Wayland display unset, the server has no compositor to
    // find; the "no Hyprland instance" handshake case depends on this.
    env.set("XDG_RUNTIME_DIR", dir.path().string()).unset("HYPRLAND_INSTANCE_SIGNATURE").unset("WAYLAND_DISPLAY");
    // The render node path does not exist, so no usable GPU device is given. NO_COLOR keeps the
    // standard-error text plain, so the substring checks below can match it.
    env.set("OVRIN_LOG", "info").set("NO_COLOR", "1").set("OVRIN_RENDER_NODE", "/nonexistent/renderD128");
  }
  [[nodiscard]] std::filesystem::path log() const { return dir.path() / "server.log"; }
};

// Each case starts the server in a fresh Scratch, waits for it to exit, and checks the status and
// that standard error contains the text. The status-2 cases check only the status, because
// find("") returns 0 and so always matches.
TEST(ServerStartup, ExitStatusesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // in standard error
  };
  const std::vector<Case> cases = {
      {{"--stdio", "--listen", "127.0.0.1:0"}, 2, ""},
      {{"--allow-remote"}, 2, ""},
      {{"--listen", "0.0.0.0:0"}, 1,
       "Error: unauthenticated --listen requires a loopback address; use --allow-remote to expose the desktop to "
       "the network"},
      {{"--listen", "[::ffff:127.0.0.1]:0"}, 1, "unauthenticated --listen requires a loopback address"},
      {{"--listen", "9000"}, 1, "Error: no port in \"9000\"; expected HOST:PORT"},
      // Refused before the resolver, which would take 99999 as 34463.
      {{"--listen", "127.0.0.1:99999"}, 1,
       "Error: invalid port \"99999\" in \"127.0.0.1:99999\": not a number from 0 to 65535"},
      {{"--listen", "127.0.0.1:abc"}, 1,
       "Error: invalid port \"abc\" in \"127.0.0.1:abc\": not a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    auto server = ServerProcess::start(c.args, scratch.log());
    ASSERT_TRUE(server) << server.error();
    // A failing case reports the first argument, the log and the process state, so the message
    // shows which case went wrong.
    EXPECT_EQ(server->wait_exit(), std::optional<int>(c.status))
        << c.args[0] << " " << server->log() << "\n" << server->describe_state();
    EXPECT_NE(server->log().find(c.text), std::string::npos) << server->log();
  }
}

// The third argument to start redirects standard output to a file, and that file must hold exactly
// this one line.
TEST(ServerStartup, VersionPrintsTheVersion) {
  Scratch scratch;
  const auto out = scratch.dir.path() / "stdout";
  auto server = ServerProcess::start({"--version"}, scratch.log(), out);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->wait_exit(), std::optional<int>(0));
  std::ifstream in(out);
  // The whole file is read into one string, so any extra output makes the comparison fail.
  std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(printed, "ovrin-server 0.5.0\n");
}

// The listener's address is an info line: a mistyped directive beside `info` keeps it.
TEST(ServerStartup, ABadLogDirectiveLeavesTheRestOfTheFilter) {
  Scratch scratch;
  // A valid "info" comes before a bogus directive; the listener's address must still be logged.
  scratch.env.set("OVRIN_LOG", "info,ovrin_server::session=bogus");
  auto server = ServerProcess::start({"--listen", "127.0.0.1:0"}, scratch.log());
  ASSERT_TRUE(server) << server.error();
  // Port 0 asks for any free port, so the test reads the port back from the server instead of
  // knowing it in advance.
  EXPECT_TRUE(server->listen_port()) << server->log();
  EXPECT_NE(server->log().find("listening (dev mode, no auth)"), std::string::npos) << server->log();
}

TEST(ServerStartup, StdioRefusesATerminal) {
  Scratch scratch;
  // posix_openpt, grantpt and unlockpt together give a usable pseudo-terminal. Passing its path as
  // the stdout target makes the server's standard output a terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::filesystem::path terminal = ::ptsname(master);
  auto server = ServerProcess::start({"--stdio"}, scratch.log(), terminal);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->wait_exit(), std::optional<int>(1));
  // An exact comparison, so this one line must be everything on standard error.
  EXPECT_EQ(server->log(), "Error: --stdio requires stdout to be a pipe (it is a terminal)\n");
  ::close(master);
}

// Sends `hello` over standard input and returns the one reply (if any) and the exit code.
struct Outcome {
  std::optional<Received> reply;
  // True when the connection closed within the client's wait after the reply was read.
  bool closed_after = false;
  std::optional<int> exit_code;
  std::string log;
};

// The server is started with --stdio, the callback sends whatever it likes, and then exactly one
// message is read before checking for close and waiting for the exit status.
Outcome handshake(const std::function<void(Client&)>& send) {
  Scratch scratch;
  auto server = ServerProcess::start({"--stdio"}, scratch.log());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return and can only be used in
  // functions that return void.
  EXPECT_TRUE(server) << server.error();
  auto client = Client::over_stdio(*server);
  send(client);
  Outcome outcome;
  outcome.reply = client.recv();
  outcome.closed_after = client.closed_within();
  outcome.exit_code = server->wait_exit();
  outcome.log = server->log();
  return outcome;
}

void expect_error(const Outcome& outcome, std::uint16_t code, const std::string& text) {
  ASSERT_TRUE(outcome.reply) << outcome.log;
  const auto* error = std::get_if<ServerMsg::Error>(&outcome.reply->message);
  ASSERT_NE(error, nullptr) << outcome.log;
  EXPECT_EQ(error->code, code);
  // Only the prefix is compared, so a text such as "find Hyprland instance: " matches whatever
  // cause follows it.
  EXPECT_EQ(error->message.substr(0, text.size()), text) << error->message;
  EXPECT_EQ(error->version, std::optional<std::uint16_t>(1));
  // The one reply must be followed by the connection closing.
  EXPECT_TRUE(outcome.closed_after) << "a refused client gets exactly one message";
}

TEST(ServerHandshake, RefusesClientsItCannotServe) {
  struct Case {
    const char* name;
    ClientMsg::Hello hello;
    std::uint16_t code;
    std::string text;
    std::string logged;  // the session's error on standard error
  };
  // Copies good_hello and applies a single change to it, so each case differs from a good Hello in
  // just one respect.
  auto hello = [](auto change) {
    auto h = good_hello();
    change(h);
    return h;
  };
  // Version 7 is newer than the server's protocol 1, so the server is the side called too old. The
  // "no H264" case also empties chroma and still expects the codec refusal, code 3.
  const std::vector<Case> cases = {
      {"version 0", hello([](auto& h) { h.version = 0; }), 1, "Client version is too old",
       "Client version is too old: client protocol 0, server 1"},
      {"version 7", hello([](auto& h) { h.version = 7; }), 1, "Server version is too old",
       "Server version is too old: client protocol 7, server 1"},
      {"no H264", hello([](auto& h) { h.caps.codecs = {proto::VideoCodec::H265, proto::VideoCodec::Av1}; h.caps.chroma = {}; }),
       3, "No video codec in common", "client advertises no codec this server speaks"},
      {"Native444 only", hello([](auto& h) { h.caps.chroma = {ChromaMode::Native444}; }), 2,
       "No chroma mode in common", "client advertises no chroma mode this server speaks"},
      {"no Hyprland instance", good_hello(), 256, "find Hyprland instance: ", "Error: find Hyprland instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This ASSERT returns only from the lambda; the reply is still read afterwards.
    const auto outcome = handshake([&](Client& client) { ASSERT_TRUE(client.send(c.hello)); });
    expect_error(outcome, c.code, c.text);
    // Every refusal ends the process with status 1.
    EXPECT_EQ(outcome.exit_code, std::optional<int>(1));
    EXPECT_NE(outcome.log.find(c.logged), std::string::npos) << outcome.log;
  }
}

TEST(ServerHandshake, AFirstMessageOtherThanHelloGetsNoReply) {
  // The Key message is sent in place of a Hello; the test expects no reply at all and an exit with
  // status 1.
  const auto outcome = handshake([](Client& client) { ASSERT_TRUE(client.send(ClientMsg::Key{30, true})); });
  EXPECT_FALSE(outcome.reply);
  EXPECT_EQ(outcome.exit_code, std::optional<int>(1));
  EXPECT_NE(outcome.log.find("Error: read Hello"), std::string::npos) << outcome.log;
  EXPECT_NE(outcome.log.find("expected Hello"), std::string::npos) << outcome.log;
}

TEST(ServerHandshake, HostShutdownBeforeHelloTellsTheClient) {
  Scratch scratch;
  auto server = ServerProcess::start({"--stdio"}, scratch.log());
  ASSERT_TRUE(server) << server.error();
  auto client = Client::over_stdio(*server);
  // The server handles SIGTERM from the moment it waits for the Hello.
  ASSERT_TRUE(server->catches(SIGTERM)) << server->log();
  server->signal(SIGTERM);
  auto reply = client.recv();
  ASSERT_TRUE(reply) << client.last_error() << server->log();
  const auto* error = std::get_if<ServerMsg::Error>(&reply->message);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 257);
  EXPECT_EQ(error->message, "The host ended the session");
  // A shutdown by the host exits with 0, unlike the refusals.
  EXPECT_EQ(server->wait_exit(), std::optional<int>(0)) << server->log();
  EXPECT_NE(server->log().find("session ended by signal"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::server::testing
