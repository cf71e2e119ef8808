// The session over ssh's pipes: the fake ssh on PATH (its words recorded, the scripted
// server as the remote command) and Debian's sshd.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sshd-fixture/sshd.hpp>

#include "attempt.hpp"

namespace ovrin::net::testing {
namespace {

// Tests the client's ssh transport in two ways: against a fake ssh placed first on PATH, and
// against a real sshd. The fixture's SetUp makes a temporary directory and points FAKE_SSH_RECORD
// at a file in it, where the fake ssh records its arguments. remote_script then names the scripted
// server as the remote command. Each test drives an Attempt until its terminal event and compares
// the `describe` text. It also checks the recorded ssh calls and that no child process is left.
// TearDown restores PATH, clears every FAKE_SSH_ variable and removes the directory.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class OverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, and dir_ is
    // read from it afterwards.
    char pattern[] = "/tmp/ovrin-net-ssh-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // An unset PATH reads as empty. The old value is kept so TearDown can put it back.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    old_path_ = path;
    ::setenv("PATH", (fake_ssh_dir() + ":" + path).c_str(), 1);
    ::setenv("FAKE_SSH_RECORD", (dir_ / "ssh.rec").c_str(), 1);
    ::unsetenv("FAKE_SSH_PROBE");
    ::unsetenv("FAKE_SSH_PROBE_SLEEP_MS");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // FAKE_SSH_SERVER is set only by remote_script. Clearing it here keeps a later test from
    // inheriting a script.
    for (const char* name : {"FAKE_SSH_RECORD", "FAKE_SSH_SERVER", "FAKE_SSH_PROBE", "FAKE_SSH_PROBE_SLEEP_MS"}) {
      ::unsetenv(name);
    }
    std::filesystem::remove_all(dir_);
  }

  // The remote command runs the scripted server on ssh's pipes with these steps.
  void remote_script(const std::string& script) {
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before any ssh starts.
    std::ofstream(dir_ / "script.txt") << script;
    ::setenv("FAKE_SSH_SERVER",
             (fake_server_path() + " --stdio --script " + (dir_ / "script.txt").string() + " --record " +
              (dir_ / "server.rec").string())
                 .c_str(),
             1);
  }
  [[nodiscard]] std::vector<std::string> ssh_calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "ssh.rec"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  [[nodiscard]] std::string server_record() const { return read_file(dir_ / "server.rec"); }

  // As test 71 shows, these words reach ssh as "ovrin-server --stdio --output auto"; the trailing
  // empty list adds no ssh options.
  static transport::SshTarget target() { return transport::SshTarget{"user@host", "ovrin-server", {"--output", "auto"}, {}}; }

  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(OverSsh, ProbesThenStartsTheServerWithTheseWords) {
  // The server waits for Hello, acknowledges it, sends the stream config and closes, which the
  // client reports as Disconnected.
  remote_script("wait Hello\nhello-ack\nstream-config\nclose\n");
  Attempt attempt(target());
  ASSERT_TRUE(attempt.connected());
  auto end = attempt.until_terminal();
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "Disconnected");
  // Two ssh runs are expected: first the -G probe of the host, then the session with its fixed
  // options.
  EXPECT_EQ(ssh_calls(), (std::vector<std::string>{
                             "-G -- user@host",
                             "-T -o Compression=no -o IPQoS=lowdelay -o StrictHostKeyChecking=accept-new -- user@host "
                             "ovrin-server --stdio --output auto"}));
  EXPECT_TRUE(no_child_left());
}

TEST_F(OverSsh, WithoutSshTheSystemSaysWhy) {
  ::setenv("PATH", dir_.c_str(), 1);
  Attempt attempt(target());
  auto end = attempt.until_terminal();
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "ConnectionFailed: No such file or directory");
}

// Keeps writing pointer motion until the attempt ends; its last event.
std::optional<UiEvent> write_until_the_end(Attempt& attempt) {
  // Every attempt ends with a last event, so this ends; ctest's time limit guards it.
  std::optional<UiEvent> end;
  // Each round queues 100 motions, then waits up to 10 ms for an event. Non-terminal events are
  // dropped.
  while (!end || !end->is_terminal()) {
    for (int i = 0; i < 100; ++i) attempt.send(UiCommand::Send{proto::ClientMsg::PointerMotion{1, 2}});
    end = attempt.next_event(10ms);
  }
  return end;
}

TEST_F(OverSsh, TheHostsLastWordsWinOverAFailedWrite) {
  // The server sends an error after the first motion and closes, so writes may fail, yet the
  // host's reason must be the end reported.
  remote_script("wait Hello\nhello-ack\nstream-config\nwait PointerMotion\nerror 257 bye\nclose\n");
  Attempt attempt(target());
  ASSERT_TRUE(attempt.connected());
  auto end = write_until_the_end(attempt);
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "EndedByHost: bye");
}

TEST_F(OverSsh, AServerThatStopsReadingFailsTheWrite) {
  // Once the server stops reading, the queued motions fail a write.
  remote_script("wait Hello\nhello-ack\nstream-config\nclose-read\n");
  Attempt attempt(target());
  ASSERT_TRUE(attempt.connected());
  auto end = write_until_the_end(attempt);
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "ConnectionFailed: write to server");
  EXPECT_TRUE(no_child_left());
}

TEST_F(OverSsh, CancelKillsASleepingProbe) {
  ::setenv("FAKE_SSH_PROBE_SLEEP_MS", "60000", 1);
  Attempt attempt(target());
  while (ssh_calls().empty()) std::this_thread::sleep_for(1ms);  // the probe has started
  attempt.cancel().fire();
  auto end = attempt.until_terminal();
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "Disconnected");
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(ssh_calls().size(), 1u) << "the connection's ssh never starts";
}

TEST_F(OverSsh, CancelEndsAStreamingSessionWhileASenderCloneLives) {
  remote_script("wait Hello\nhello-ack\nstream-config\nstall\n");
  Attempt attempt(target());
  ASSERT_TRUE(attempt.connected());
  // The clone keeps a command sender alive after the attempt's own is dropped; cancelling must
  // still end the session.
  CommandSender clone = attempt.command_clone();
  attempt.drop_commands();
  attempt.cancel().fire();
  auto end = attempt.until_terminal();
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "Disconnected");
  EXPECT_TRUE(no_child_left());
}

TEST(OverRealSsh, ConnectsAndLearnsTheHostKey) {
  char pattern[] = "/tmp/ovrin-net-sshd-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  auto sshd = ovrin::testing::Sshd::start(dir, {});
  // Only this exact message skips the test; any other start failure fails it.
  if (!sshd && sshd.error() == "sshd is not installed") GTEST_SKIP() << sshd.error();
  ASSERT_TRUE(sshd) << sshd.error();
  std::ofstream(dir / "script.txt") << "wait Hello\nhello-ack\nstream-config\nclose\n";
  const auto known_hosts = dir / "known_hosts";
  {
    Attempt attempt(transport::SshTarget{"localhost", fake_server_path(), {"--script", (dir / "script.txt").string()},
                                         (*sshd)->client_args(known_hosts)});
    // A real ssh handshake and login: a loaded machine took more than 10 s for them.
    ASSERT_TRUE(attempt.connected(60s)) << (attempt.seen().empty() ? "" : describe(attempt.seen()[0]));
    auto end = attempt.until_terminal(60s);
    ASSERT_TRUE(end);
    EXPECT_EQ(describe(*end), "Disconnected");
  }
  // StrictHostKeyChecking=accept-new lets ssh write the unknown host key into this file.
  EXPECT_NE(read_file(known_hosts).find("ssh-ed25519"), std::string::npos) << "known_hosts gained the host key";
  sshd->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovrin::net::testing
