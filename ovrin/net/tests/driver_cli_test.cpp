// ovrin-net-driver's command line from outside: the programs' conventions (help and
// version on stdout, errors with the usage line on stderr and status 2), and an address
// it cannot use refused before anything is resolved.

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard_support.hpp"

namespace ovrin::net::testing {
namespace {

using clipboard::testing::read_file;
using clipboard::testing::TempDir;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the driver by its full path, as a user typing it would.
Outcome run_driver(const std::string& args) {
  const TempDir dir;
  const auto err_path = dir.path() / "stderr";
  const auto command = "OVRIN_LOG= " + std::string(DRIVER_PATH) + " " + args + " 2>" + err_path.string();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  Outcome outcome;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) outcome.out.append(buffer, n);
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.err = read_file(err_path);
  return outcome;
}

TEST(DriverCli, ErrorsGoToStderrWithTheUsageAndStatusTwo) {
  struct Case {
    std::string args;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"--bogus", "The following argument was not expected: --bogus"},
      {"--connect 127.0.0.1:1 stray", "The following argument was not expected: stray"},
      {"--connect 127.0.0.1:1 --connect 127.0.0.1:2", "--connect: At Most 1 required but received 2"},
      {"--connect 127.0.0.1:1 --ssh me@host", "--connect excludes --ssh"},
      {"--connect 127.0.0.1:1 --video auto", "--video: auto not in {gpu,cpu}"},
      {"--zoom 2", "--connect or --ssh is required"},
  };
  for (const auto& c : cases) {
    const auto outcome = run_driver(c.args);
    EXPECT_EQ(outcome.status, 2) << c.args;
    EXPECT_EQ(outcome.err, "error: " + c.what +
                               "\n\nUsage: ovrin-net-driver [OPTIONS]\n\nFor more information, try '--help'.\n")
        << c.args;
    EXPECT_EQ(outcome.out, "") << c.args;
  }
}

TEST(DriverCli, HelpAndVersionGoToStdoutWithStatusZero) {
  const auto version = run_driver("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ovrin-net-driver 0.5.0\n");
  EXPECT_EQ(version.err, "");

  const auto help = run_driver("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Runs one connection attempt of the ovrin client session and prints its events\n"
                           "Usage: ovrin-net-driver [OPTIONS]\n",
                           0),
            0u)
      << help.out;
  EXPECT_EQ(help.err, "");
}

// The repeatable words, each taken as one word even when it looks like an option.
TEST(DriverCli, ServerAndSshArgumentsRepeat) {
  const auto outcome = run_driver("--connect 127.0.0.1:99999 --server-arg --output --server-arg auto "
                                  "--ssh-arg -v --ssh-arg -v");
  EXPECT_EQ(outcome.status, 1) << outcome.err;
}

TEST(DriverCli, AnUnusablePortFailsTheAttemptNamingTheText) {
  for (const char* port : {"99999", "65536", "abc", "0"}) {
    const auto outcome = run_driver(std::string("--video cpu --connect 127.0.0.1:") + port);
    EXPECT_EQ(outcome.status, 1) << port;
    EXPECT_EQ(outcome.out, "ConnectionFailed invalid port \"" + std::string(port) + "\" in \"127.0.0.1:" + port +
                               "\": not a number from 1 to 65535\n");
  }
}

}  // namespace
}  // namespace ovrin::net::testing
