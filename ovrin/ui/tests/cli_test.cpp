/*
 * Checks parse_cli end to end. Each test passes only the options, and the helper puts the program
 * name in front. The helper runs the parser while gtest captures both standard streams. The test
 * then reads either the parsed Cli or the CliExit with its status and printed text. Each test uses
 * std::get for the alternative it expects, so a wrong one throws and fails the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovrin-ui/cli.hpp"

namespace ovrin::ui {
namespace {

// One parse: the parser's variant plus everything it wrote to stdout and stderr.
struct Outcome {
  std::variant<Cli, CliExit> result;
  std::string out, err;
};

Outcome parse(std::vector<std::string> args) {
  // Supplies argv[0], so each case lists only its options.
  args.insert(args.begin(), "ovrin");
  std::vector<const char*> argv;
  // These pointers point into `args`, which stays alive until the function returns.
  for (const auto& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = parse_cli(static_cast<int>(argv.size()), argv.data());
  auto err = ::testing::internal::GetCapturedStderr();
  auto out = ::testing::internal::GetCapturedStdout();
  return {std::move(result), std::move(out), std::move(err)};
}

TEST(Cli, DefaultsAndValuesAsTyped) {
  auto none = parse({});
  const auto& cli = std::get<Cli>(none.result);
  EXPECT_FALSE(cli.host);
  EXPECT_TRUE(cli.connect.empty());
  EXPECT_EQ(cli.server_bin, "ovrin-server");
  EXPECT_EQ(cli.release_hotkey, "shift+escape");
  EXPECT_FALSE(cli.output || cli.video || cli.headless || cli.no_clipboard || cli.show_local_pointer);

  // The second --connect keeps its leading space and --release-hotkey takes an empty string; the
  // checks below expect both values stored as typed, not trimmed or rejected.
  auto full = parse({"--connect", "127.0.0.1:9000", "--connect", " 127.0.0.1:9001", "me@box", "--video", "gpu",
                     "--output", "DP-1", "--release-hotkey", "", "--server-bin", "/opt/s", "--no-clipboard",
                     "--show-local-pointer"});
  const auto& c = std::get<Cli>(full.result);
  EXPECT_EQ(c.connect, (std::vector<std::string>{"127.0.0.1:9000", " 127.0.0.1:9001"}));
  EXPECT_EQ(c.host, "me@box");
  EXPECT_EQ(c.video, "gpu");
  EXPECT_EQ(c.output, "DP-1");
  EXPECT_EQ(c.release_hotkey, "");
  EXPECT_EQ(c.server_bin, "/opt/s");
  EXPECT_TRUE(c.no_clipboard && c.show_local_pointer);
}

TEST(Cli, RefusesWithUsageAndStatusTwo) {
  // Each case is refused for a different reason: --headless with --output, an upper-case video
  // value, two hosts, a repeated single-valued option, a repeated flag, an unknown option, and an
  // option without its value.
  const std::vector<std::vector<std::string>> cases = {
      {"--headless", "--output", "DP-1"},
      {"--video", "GPU"},
      {"a@b", "c@d"},
      {"--server-bin", "x", "--server-bin", "y"},
      {"--headless", "--headless"},
      {"--bogus"},
      {"--connect"},
  };
  for (const auto& args : cases) {
    auto outcome = parse(args);
    // args[0] names the failing case in the message.
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome.result)) << args[0];
    EXPECT_EQ(std::get<CliExit>(outcome.result).status, 2) << args[0];
    EXPECT_NE(outcome.err.find("Usage: ovrin"), std::string::npos) << outcome.err;
    // A refusal writes the usage only to stderr.
    EXPECT_TRUE(outcome.out.empty());
  }
}

TEST(Cli, VersionAndHelp) {
  auto version = parse({"--version"});
  EXPECT_EQ(std::get<CliExit>(version.result).status, 0);
  // --version prints to stdout and exits with status 0.
  EXPECT_EQ(version.out, "ovrin 0.5.0\n");

  auto help = parse({"--help"});
  EXPECT_EQ(std::get<CliExit>(help.result).status, 0);
  for (const char* text :
       {"Remote-desktop a Hyprland session over ssh", "`user@host` to ssh to and spawn ovrin-server",
        "Disable clipboard sharing in both directions for every tab", "Repeat it to open a tab for each",
        "Remote ovrin-server path", "Create a private headless output on the remote",
        "Keep the local pointer visible on a headless screen", "Mirror the named remote output (e.g. `DP-1`)",
        "Hotkey that releases captured shortcuts", "Video pipeline: `gpu`", "--show-local-pointer",
        "ovrin-server", "shift+escape", "gpu", "cpu", "-V,--version", "-h,--help"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
  // At most one destination, shown like the usage line shows it.
  EXPECT_NE(help.out.find("\n  [HOST]  "), std::string::npos) << help.out;
  // The positional host must be listed once in the help, not as a repeatable argument.
  EXPECT_EQ(help.out.find("HOST HOST"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace ovrin::ui
