/*
 * Tests the server's command-line parser through parse_cli. Bad command lines exit with status 2,
 * and help and version exit with 0 after printing. Help lists every option in a fixed order, and
 * given values land in the matching Cli fields while omitted ones stay absent. One helper builds
 * argv from strings and puts the program name first; another hides the parser's output and reduces
 * a result to its exit status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.hpp"

namespace ovrin::server {
namespace {

// argv[0] is the program name, so it goes in front. Each pointer in argv points into `args`, which
// outlives the parse_cli call.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ovrin-server");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}

// Output is captured and thrown away, so the parser's messages do not clutter the test log.
int exit_status(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = parse(args);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  // -1 stands for a parse that returned a Cli instead of an exit, so it can never match the
  // expected 2.
  return std::holds_alternative<CliExit>(result) ? std::get<CliExit>(result).status : -1;
}

TEST(ServerCli, RefusesBadCommandLinesWithStatus2) {
  // The cases cover conflicting or repeated options, a missing value, an unknown option or stray
  // word, and unaccepted values. 4294967296 is one past the largest bitrate accepted below,
  // 4294967295.
  const std::vector<std::vector<std::string>> bad = {
      {"--stdio", "--listen", "127.0.0.1:9000"},
      {"--listen", "127.0.0.1:9000", "--stdio"},
      {"--allow-remote"},
      {"--headless", "--output", "DP-1"},
      {"--output", "DP-1", "--headless"},
      {"--bitrate", "4294967296"},
      {"--bitrate", "-1"},
      {"--bitrate", "5M"},
      {"--bitrate", ""},
      {"--video", "auto"},
      {"--capture", "gbm"},
      {"--output", "DP-1", "--output", "DP-2"},
      {"--stdio", "--stdio"},
      {"--listen"},
      {"--frobnicate"},
      {"-s"},
      {"stray"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + ' ';
    // `joined` names the failing case in the assertion message.
    EXPECT_EQ(exit_status(args), 2) << joined;
  }
}

TEST(ServerCli, HelpAndVersionExitZero) {
  for (const char* flag : {"--help", "-h", "--version", "-V"}) {
    ::testing::internal::CaptureStdout();
    auto result = parse({flag});
    const auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << flag;
    EXPECT_EQ(std::get<CliExit>(result).status, 0) << flag;
    EXPECT_FALSE(out.empty()) << flag;
  }
  ::testing::internal::CaptureStdout();
  (void)parse({"--version"});
  // The version line must match exactly, newline included.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ovrin-server 0.5.0\n");
}

TEST(ServerCli, HelpListsEveryOptionInOrder) {
  ::testing::internal::CaptureStdout();
  (void)parse({"--help"});
  const auto help = ::testing::internal::GetCapturedStdout();
  // Each search starts where the previous option was found, so an option printed before its
  // predecessor is not found and fails the test.
  std::size_t last = 0;
  for (const char* option : {"--stdio", "--listen", "--allow-remote", "--output", "--headless", "--instance",
                             "--render-node", "--low-bandwidth", "--bitrate", "--video", "--full-chroma",
                             "--capture"}) {
    const auto at = help.find(option, last);
    ASSERT_NE(at, std::string::npos) << option << " missing or out of order in:\n" << help;
    last = at;
  }
  EXPECT_NE(help.find("Serve a Hyprland session over the ovrin protocol"), std::string::npos);
}

TEST(ServerCli, ParsesValuesAndFlags) {
  auto result = parse({"--listen", "[::1]:9000", "--allow-remote", "--output", "DP-1", "--instance", "abc",
                       "--render-node", "/dev/dri/renderD129", "--low-bandwidth", "--bitrate", "0", "--video",
                       "cpu", "--full-chroma", "--capture", "shm"});
  ASSERT_TRUE(std::holds_alternative<Cli>(result));
  const auto& cli = std::get<Cli>(result);
  EXPECT_FALSE(cli.stdio);
  EXPECT_EQ(cli.listen, "[::1]:9000");
  EXPECT_TRUE(cli.allow_remote);
  EXPECT_EQ(cli.output, "DP-1");
  EXPECT_FALSE(cli.headless);
  EXPECT_EQ(cli.instance, "abc");
  EXPECT_EQ(cli.render_node, "/dev/dri/renderD129");
  EXPECT_TRUE(cli.low_bandwidth);
  // A bitrate of 0 is accepted as a value.
  EXPECT_EQ(cli.bitrate, 0u);
  EXPECT_EQ(cli.video, "cpu");
  EXPECT_TRUE(cli.full_chroma);
  EXPECT_EQ(cli.capture, "shm");

  // 4294967295 is the largest bitrate accepted; one more is refused in the bad-line test.
  auto max = parse({"--bitrate", "4294967295"});
  ASSERT_TRUE(std::holds_alternative<Cli>(max));
  EXPECT_EQ(std::get<Cli>(max).bitrate, 4294967295u);
}

TEST(ServerCli, NoOptionsLeavesEverythingAbsent) {
  auto result = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(result));
  const auto& cli = std::get<Cli>(result);
  EXPECT_FALSE(cli.stdio || cli.allow_remote || cli.headless || cli.low_bandwidth || cli.full_chroma);
  // Each optional field tests false when absent, so one false covers them all.
  EXPECT_FALSE(cli.listen || cli.output || cli.instance || cli.render_node || cli.bitrate || cli.video ||
               cli.capture);
}

}  // namespace
}  // namespace ovrin::server
