/*
 * Tests parse_cli. parse puts the program name in front of the words and hands argv over as C
 * strings. Each case checks either the Cli that was built (the subcommand alternative, the global
 * options and the defaults) or, through exit_status, the CliExit status. Refusals are expected to
 * exit with status 2, and to write an error line plus the usage to stderr and nothing to stdout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.hpp"

namespace ovrin::probe {
namespace {

// args is taken by value so that the program name can be inserted. argv points into args, which
// outlives the parse_cli call.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ovrin-probe");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}

// Returns -1 when parsing produced a Cli instead of an exit, a value no refusal case expects.
int exit_status(std::vector<std::string> args) {
  auto parsed = parse(std::move(args));
  auto* exit = std::get_if<CliExit>(&parsed);
  return exit == nullptr ? -1 : exit->status;
}

// Defaults must come out as the same typed values an explicit option would give, for every
// subcommand checked.
TEST(ProbeCli, DefaultsAreParsedLikeTypedValues) {
  auto parsed = parse({"roundtrip"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  const auto& r = std::get<cmd::Roundtrip>(std::get<Cli>(parsed).command);
  EXPECT_EQ(r.width, 640u);
  EXPECT_EQ(r.height, 360u);
  EXPECT_EQ(r.frames, 10u);
  EXPECT_FALSE(r.single);
  EXPECT_FALSE(r.bitrate);
  EXPECT_FALSE(r.decode);
  EXPECT_EQ(r.frame_delay_ms, 0u);

  const auto capture_parsed = parse({"capture"});
  const auto& capture = std::get<cmd::Capture>(std::get<Cli>(capture_parsed).command);
  EXPECT_EQ(capture.png, "capture.png");
  const auto bench_parsed = parse({"stream-bench"});
  const auto& bench = std::get<cmd::StreamBench>(std::get<Cli>(bench_parsed).command);
  EXPECT_EQ(bench.seconds, 10.0);
  EXPECT_EQ(bench.connect, "127.0.0.1:9000");
  EXPECT_EQ(std::get<cmd::Input>(std::get<Cli>(parse({"input"})).command).text, "hello");
  EXPECT_EQ(std::get<cmd::Clipboard>(std::get<Cli>(parse({"clipboard"})).command).secs, 3u);
  EXPECT_EQ(std::get<cmd::Bench>(std::get<Cli>(parse({"bench"})).command).iters, 100u);
}

// Global options may appear before or after the subcommand, and both orders must produce the same
// Cli.
TEST(ProbeCli, GlobalsGoBeforeOrAfterTheSubcommand) {
  auto before = parse({"--video", "cpu", "--render-node", "/dev/dri/renderD129", "roundtrip", "--frames", "3"});
  auto after = parse({"roundtrip", "--frames", "3", "--render-node", "/dev/dri/renderD129", "--video", "cpu"});
  ASSERT_TRUE(std::holds_alternative<Cli>(before));
  ASSERT_TRUE(std::holds_alternative<Cli>(after));
  const auto& b = std::get<Cli>(before);
  const auto& a = std::get<Cli>(after);
  EXPECT_EQ(b.video, "cpu");
  EXPECT_EQ(a.video, "cpu");
  EXPECT_EQ(a.render_node, b.render_node);
  EXPECT_EQ(std::get<cmd::Roundtrip>(a.command).frames, 3u);
  EXPECT_EQ(std::get<cmd::Roundtrip>(b.command).frames, 3u);
}

// "vulkan" is accepted as another name that yields cmd::Gpu. Widths take the full unsigned 32-bit
// range, from 0 up to 4294967295.
TEST(ProbeCli, VulkanRunsGpuAndTypedValuesParse) {
  EXPECT_TRUE(std::holds_alternative<cmd::Gpu>(std::get<Cli>(parse({"vulkan"})).command));
  EXPECT_EQ(std::get<cmd::Surfaces>(std::get<Cli>(parse({"surfaces", "--width", "0"})).command).width, 0u);
  EXPECT_EQ(std::get<cmd::Surfaces>(std::get<Cli>(parse({"surfaces", "--width", "4294967295"})).command).width,
            4294967295u);
  EXPECT_EQ(std::get<cmd::StreamBench>(std::get<Cli>(parse({"stream-bench", "--seconds", "2.5"})).command).seconds,
            2.5);
  auto decode = std::get<cmd::Roundtrip>(std::get<Cli>(parse({"roundtrip", "--decode", "cpu", "--adapt"})).command);
  EXPECT_EQ(decode.decode, "cpu");
  EXPECT_TRUE(decode.adapt);
}

TEST(ProbeCli, RefusalsExitTwo) {
  // Covered here: a missing subcommand, a word outside the allowed set (case matters), a negative
  // number, 4294967296 (one past the 32-bit maximum), hex input, a fraction for an integer, an
  // option placed on the wrong side or given to the wrong subcommand, extra positional words, a
  // repeated option and an unknown help topic.
  const std::vector<std::vector<std::string>> refused{
      {"--video", "cpu"},                       // no subcommand
      {"--video", "GPU", "roundtrip"},          // not one of the words
      {"roundtrip", "--width", "-1"},
      {"roundtrip", "--width", "4294967296"},
      {"roundtrip", "--width", "0x10"},
      {"serve-test", "--frames", "2.5"},
      {"protocols", "--width", "3"},            // an option of another subcommand
      {"--frames", "3", "roundtrip"},           // subcommand options only after it
      {"protocols", "extra"},
      {"gpu", "outputs"},
      {"roundtrip", "--frames", "1", "--frames", "2"},
      {"help", "no-such-command"},
      {"nonsense"},
  };
  // PrintToString puts the failing words into the failure message.
  for (const auto& args : refused) EXPECT_EQ(exit_status(args), 2) << ::testing::PrintToString(args);
}

// The parser's message names what it did not take, above the usage line.
TEST(ProbeCli, RefusalsNameTheWordOnStderrWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  const std::vector<Case> cases{
      {{"bogus"}, "The following argument was not expected: bogus"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"--video", "cpu", "bogus"}, "The following argument was not expected: bogus"},
      {{"roundtrip", "--bogus"}, "The following argument was not expected: --bogus"},
      {{"--video", "cpu"}, "A subcommand is required"},
  };
  // Both streams are captured around the parse, so each refusal's exact stderr text can be
  // compared and its stdout checked to be empty.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto status = exit_status(c.args);
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2) << ::testing::PrintToString(c.args);
    // The expected text is "error: ", the refusal reason, a blank line, the usage line, and then
    // the help hint.
    EXPECT_EQ(err, "error: " + c.what +
                       "\n\nUsage: ovrin-probe [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace ovrin::probe
