// ovrin-net-driver's command line from outside: the programs' conventions (help and
// version on stdout, errors with the usage line on stderr and status 2), and an address
// it cannot use refused before anything is resolved.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_run.hpp"

namespace ovrin::net::testing {
namespace {

// The driver with the log filter unset, as a new user runs it.
DriverRun run_driver(const std::string& args) { return testing::run_driver("OVRIN_LOG=", args); }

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
