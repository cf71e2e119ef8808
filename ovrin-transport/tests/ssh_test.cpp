// spawn_ssh against a fake `ssh` first on PATH that records its words.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovrin-transport/framed.hpp"
#include "ovrin-transport/ssh.hpp"
#include "test_support.hpp"

namespace ovrin::transport {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The target the single-case tests share has only a destination, so the server and its arguments
// come from SshTarget's defaults, which the tests below expect to yield "ovrin-server --stdio".
SshTarget plain_target() {
  SshTarget target;
  target.destination = "me@host";
  return target;
}

// The probe prints `probe.out` and exits 255; the connection records its words and
// becomes `cat`, so whatever is sent comes back.
constexpr const char* FAKE_SSH = R"(#!/bin/bash
dir=$(dirname "$0")
if [ "$1" = "-G" ]; then
  printf '%s\0' "$@" > "$dir/probe.args"
  cat "$dir/probe.out"
  exit 255
fi
printf '%s\0' "$@" > "$dir/conn.args"
exec cat
)";

class FakeSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name in the directory keep concurrent test processes and successive
    // tests from sharing recorded files.
    dir_ = fs::temp_directory_path() / ("ovrin-fake-ssh-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    {
      // The inner scope closes the stream so the script is flushed before it is made executable
      // and run.
      std::ofstream script(dir_ / "ssh");
      script << FAKE_SSH;
    }
    // owner_all adds execute, so the shebang script can be launched by name from PATH.
    fs::permissions(dir_ / "ssh", fs::perms::owner_all);
    // probe.out exists before any spawn, so the fake's `cat` of it always finds a file; tests that
    // care overwrite it.
    set_probe_output("");
    const char* path = std::getenv("PATH");
    // getenv gives null when PATH is unset, and an empty string is kept then so TearDown still has
    // a value to restore.
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Removes the script and every recorded file along with the directory.
    fs::remove_all(dir_);
  }

  // The temporary stream truncates, writes and closes within this one statement.
  void set_probe_output(const std::string& text) { std::ofstream(dir_ / "probe.out") << text; }

  // Splits a recorded file on the NUL the fake writes after each word, so "-G\0-p\0" gives {"-G",
  // "-p"}; bytes after the last NUL are dropped.
  Words recorded(const char* name) const {
    std::ifstream in(dir_ / name);
    std::stringstream all;
    all << in.rdbuf();
    Words words;
    std::string word;
    for (char c : all.str()) {
      if (c == '\0') {
        words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return words;
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(FakeSsh, ExactWordsWithTheDestinationAfterTheDoubleDash) {
  // The exact line "stricthostkeychecking ask" should add StrictHostKeyChecking=accept-new to the
  // connection's words.
  set_probe_output("user root\nstricthostkeychecking ask\nport 22\n");
  asio::io_context io;
  // A destination that looks like an option checks that it lands after "--", where ssh cannot read
  // it as -oProxyCommand.
  SshTarget target{.destination = "-oProxyCommand=x",
                   .server = "ovrin-server",
                   .server_args = {"--headless", "a b"},
                   .ssh_args = {"-p", "2222"}};
  auto conn = spawn_ssh(io.get_executor(), target);
  ASSERT_TRUE(conn) << conn.error().text();
  // Sending a frame through the pipes and getting it back proves the connection's words
  // were written before the check.
  const std::vector<std::uint8_t> ping{0x82, 0x0C, 0x81, 0x05};
  // The fake has become `cat`, so the frame comes back only after conn.args has been written.
  testing::run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await send_frame_body(conn->write, ping));
    FrameReader reader(std::move(conn->read));
    auto back = co_await recv_frame_body(reader);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), ping);
  }());
  // The probe gets only -G, the target's ssh_args, "--" and the destination. The connection puts
  // its fixed options before ssh_args and accept-new after them, and "a b" stays one word.
  EXPECT_EQ(recorded("probe.args"), (Words{"-G", "-p", "2222", "--", "-oProxyCommand=x"}));
  EXPECT_EQ(recorded("conn.args"),
            (Words{"-T", "-o", "Compression=no", "-o", "IPQoS=lowdelay", "-p", "2222", "-o",
                   "StrictHostKeyChecking=accept-new", "--", "-oProxyCommand=x", "ovrin-server", "--stdio",
                   "--headless", "a b"}));
}

// Only a lowercase exact line matches, ended by LF, by CRLF or by the end of input. Case changes,
// surrounding spaces, a second CR, a stray byte, other values and empty input do not.
TEST(SshProbe, OnlyTheExactLineAsksForTheHostKey) {
  struct Case {
    const char* probe;
    bool asks;
  };
  const Case cases[] = {
      {"stricthostkeychecking ask\n", true},
      {"port 22\r\nstricthostkeychecking ask\r\nuser x\r\n", true},
      {"port 22\nstricthostkeychecking ask", true},
      {"StrictHostKeyChecking ask\n", false},
      {"stricthostkeychecking ask \n", false},
      {" stricthostkeychecking ask\n", false},
      {"stricthostkeychecking accept-new\n", false},
      {"stricthostkeychecking ask\r\r\n", false},
      {"stricthostkeychecking ask\xff\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_asks_for_host_key(c.probe), c.asks) << c.probe;
}

TEST_F(FakeSsh, AcceptNewOnlyWhenTheProbeAsks) {
  for (bool asks : {true, false}) {
    SCOPED_TRACE(asks);
    // The asking probe uses CRLF line ends, so a single trailing CR must not stop the match.
    set_probe_output(asks ? "port 22\r\nstricthostkeychecking ask\r\n" : "stricthostkeychecking yes\n");
    asio::io_context io;
    auto conn = spawn_ssh(io.get_executor(), plain_target());
    ASSERT_TRUE(conn);
    // The fake ends when its input does, after recording its words.
    conn->write.close();
    conn->child.wait();
    Words expected{"-T", "-o", "Compression=no", "-o", "IPQoS=lowdelay"};
    // accept-new sits between the fixed options and "--" only when the probe asks.
    if (asks) expected.insert(expected.end(), {"-o", "StrictHostKeyChecking=accept-new"});
    expected.insert(expected.end(), {"--", "me@host", "ovrin-server", "--stdio"});
    EXPECT_EQ(recorded("conn.args"), expected);
  }
}

TEST_F(FakeSsh, DroppingTheConnectionLeavesNoProcessOrZombie) {
  asio::io_context io;
  pid_t pid = -1;
  {
    auto conn = spawn_ssh(io.get_executor(), plain_target());
    ASSERT_TRUE(conn);
    pid = conn->child.pid();
    ASSERT_GT(pid, 0);
    // Signal 0 checks that the process exists without signalling it.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // A zombie would still accept signal 0; a reaped process is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH means no such process, so the child was both ended and reaped when the connection went
  // out of scope.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(FakeSsh, NoSshOnPathIsAnIoError) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  asio::io_context io;
  auto conn = spawn_ssh(io.get_executor(), plain_target());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), TransportError::Kind::Io);
  EXPECT_EQ(conn.error().text(), "io: No such file or directory");
}

}  // namespace
}  // namespace ovrin::transport
