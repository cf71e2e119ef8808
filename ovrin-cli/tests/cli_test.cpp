// The shared command-line conventions: what is printed where, and the status.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovrin-cli/cli.hpp"

namespace ovrin::cli {
namespace {

// Tests the CLI helpers with a small CLI11 program that run builds afresh for each command line,
// capturing what exit_status writes in place of stdout and stderr. Outcome holds the returned
// status, or nothing when parsing succeeded, and the text written to each stream. The error cases
// compare stderr exactly against CLI11's message followed by kHint. The help-layout test searches
// the generated help for the bracketed positional forms and for doubled name-and-type text, which
// must not appear.
struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

// A small program: a repeatable --tag, a --name and a subcommand with its own --depth.
Outcome run(std::vector<std::string> args) {
  CLI::App app{"A test program", "prog"};
  app.set_version_flag("-V,--version", "prog 1.2.3");
  std::vector<std::string> tags;
  std::string name, depth;
  app.add_option("--name", name);
  auto* tag = app.add_option("--tag", tags);
  auto* sub = app.add_subcommand("sub", "A subcommand");
  sub->add_option("--depth", depth);
  // once_each runs after the subcommand exists, so --depth is covered too; --tag then switches
  // back to accepting repeats.
  once_each(app);
  tag->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  // CLI11 takes argv[0] as the program name and does not parse it as an argument.
  args.insert(args.begin(), "prog");
  std::vector<const char*> argv;
  // The pointers stay valid because args outlives the parse.
  for (const auto& a : args) argv.push_back(a.c_str());
  Outcome outcome;
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    outcome.status = exit_status(app, e, "prog [OPTIONS] [COMMAND]", out, err);
    outcome.out = out.str();
    outcome.err = err.str();
  }
  return outcome;
}

const std::string kHint = "\n\nUsage: prog [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n";

TEST(Cli, ErrorsGoToStderrWithTheUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string what;
  };
  // Covers an unknown option, a repeat at top level and one inside a subcommand, and a missing
  // value; each expected text is CLI11's own message.
  const std::vector<Case> cases = {
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"--name", "a", "--name", "b"}, "--name: At Most 1 required but received 2"},
      {{"sub", "--depth", "1", "--depth", "2"}, "--depth: At Most 1 required but received 2"},
      {{"--name"}, "--name: 1 required TEXT missing"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.args);
    EXPECT_EQ(outcome.status, kUsageStatus) << c.args[0];
    EXPECT_EQ(outcome.err, "error: " + c.what + kHint) << c.args[0];
    EXPECT_EQ(outcome.out, "") << c.args[0];
  }
}

TEST(Cli, HelpAndVersionGoToStdoutWithStatusZero) {
  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "prog 1.2.3\n");
  EXPECT_EQ(version.err, "");

  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("A test program"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(Cli, HelpShowsPositionalsAsUsageLinesDo) {
  CLI::App app{"A test program", "prog"};
  std::string host, file, topic;
  std::vector<std::string> extras;
  app.add_option("HOST", host, "where")->type_name("HOST");
  app.add_option("FILE", file, "what")->required();
  app.add_option("EXTRA", extras, "more");
  auto* sub = app.add_subcommand("help", "A subcommand");
  sub->add_option("TOPIC", topic, "which");
  use_help_layout(app);
  struct Case {
    std::string help;
    std::string shown;
  };
  // HOST and TOPIC are optional, so bracketed; FILE is required, so bare; EXTRA is a vector, so
  // bracketed with an ellipsis. The surrounding spaces anchor each form as a whole entry.
  const Case cases[] = {{app.help(), "  [HOST] "}, {app.help(), "  FILE "}, {app.help(), "  [EXTRA...] "},
                        {sub->help(), "  [TOPIC] "}};
  EXPECT_NE(app.help().find("Usage: prog [OPTIONS] [HOST] FILE [EXTRA...] [SUBCOMMAND]\n"), std::string::npos)
      << app.help();
  for (const auto& c : cases) {
    EXPECT_NE(c.help.find(c.shown), std::string::npos) << c.shown << " in\n" << c.help;
    // These are the name-then-type pairs the default layout would print next to a positional.
    for (const char* doubled : {"HOST HOST", "FILE TEXT", "EXTRA TEXT", "TOPIC TEXT"}) {
      EXPECT_EQ(c.help.find(doubled), std::string::npos) << doubled << " in\n" << c.help;
    }
  }
}

TEST(Cli, ARunParsesAndOnlyTheRepeatableOptionRepeats) {
  // Only --tag repeats, so the whole line parses and no status comes back.
  EXPECT_EQ(run({"--tag", "a", "--tag", "b", "--name", "n", "sub", "--depth", "3"}).status, std::nullopt);
}

TEST(Cli, GivenTellsAnAbsentOptionFromAnEmptyValue) {
  CLI::App app;
  std::string empty = "default", absent = "default";
  auto* empty_opt = app.add_option("--empty", empty);
  auto* absent_opt = app.add_option("--absent", absent);
  const char* argv[] = {"prog", "--empty", ""};
  ASSERT_EQ(parse(app, 3, argv, "prog"), std::nullopt);
  // --empty was given with an empty value, so it yields ""; --absent keeps its default text but
  // yields nothing.
  EXPECT_EQ(given(*empty_opt, empty), std::optional<std::string>(""));
  EXPECT_EQ(given(*absent_opt, absent), std::nullopt);
}

}  // namespace
}  // namespace ovrin::cli
