/*
 * Runs whole log lines through `init`, a Target and the real sinks, and captures standard error or
 * standard output with googletest's capture helpers. The tests check the line format and field
 * quoting, per-target filtering and its change when a new filter is installed, the filter read
 * from the environment, the colour sink, the choice of stream, and logging while the process
 * exits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "ovrin-log/log.hpp"

namespace ovrin::log {
namespace {

// The sink is installed before capture starts, so the returned text holds only what `body` writes.
std::string capture(bool color, const Filter& filter, auto&& body) {
  init(filter, color);
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

TEST(LogOutput, WritesTargetMessageAndQuotedFields) {
  const Target target{"hypr_capture::thread"};
  const std::string kind = "shm";
  const std::string path = "/tmp/a b";
  auto out = capture(false, *parse_filter("info"), [&] {
    target.info("capture ring allocated", kv("w", 1920), kv("kind", kind), kv("path", path));
  });
  // `1920` is formatted through fmt, "shm" stays bare and the path is quoted for its blank; " info
  // " is the level padded to five characters.
  EXPECT_NE(out.find(" info hypr_capture::thread: capture ring allocated w=1920 kind=shm path=\"/tmp/a b\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colour codes without colour";
}

TEST(LogOutput, FiltersPerTargetAndChangesWithANewFilter) {
  const Target writer{"ovrin_server::writer"};
  const Target session{"ovrin_server::session"};
  auto out = capture(false, *parse_filter("warn,ovrin_server::writer=debug"), [&] {
    writer.debug("queued");
    session.info("hidden");
    session.warn("shown");
  });
  EXPECT_NE(out.find("queued"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown"), std::string::npos);

  // Installing `Filter{}` bumps the generation, so `writer` re-resolves to Error and its debug
  // line is dropped.
  out = capture(false, Filter{}, [&] { writer.debug("queued again"); });
  EXPECT_TRUE(out.empty()) << out;
}

// What every program installs at start: a bad directive in OVRIN_LOG loses only itself.
TEST(LogOutput, EnvironmentFilterSkipsABadDirective) {
  const Target net{"ovrin::net"};
  const Target session{"ovrin_server::session"};
  ::setenv("OVRIN_LOG", "info,ovrin::net=bogus", 1);
  ::setenv("NO_COLOR", "1", 1);
  // NO_COLOR is non-empty, so the sink writes no colour codes and the plain search strings below
  // can match.
  init_from_env();
  ::testing::internal::CaptureStderr();
  net.info("reconnecting");
  net.debug("hidden");
  session.info("falling back to the CPU tier");
  const auto out = ::testing::internal::GetCapturedStderr();
  ::unsetenv("OVRIN_LOG");
  ::unsetenv("NO_COLOR");
  // Reinstalls the default filter and a plain sink, so later tests do not inherit the filter read
  // from the environment.
  init(Filter{}, false);
  EXPECT_NE(out.find(" info ovrin::net: reconnecting\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" info ovrin_server::session: falling back to the CPU tier\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}

TEST(LogOutput, ColourSinkAddsEscapeCodes) {
  const Target target{"ovrin_sw"};
  // `Filter{}` passes errors, and the colour sink writes codes even into the captured stream.
  auto out = capture(true, Filter{}, [&] { target.error("failed"); });
  EXPECT_NE(out.find('\x1b'), std::string::npos);
}

TEST(LogOutput, StdoutStreamLeavesStandardErrorAlone) {
  const Target target{"ovrin"};
  init(*parse_filter("info"), false, Stream::Stdout);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  target.info("window shown");
  const auto err = ::testing::internal::GetCapturedStderr();
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" info ovrin: window shown\n"), std::string::npos) << out;
  // With the stdout sink, nothing reaches standard error.
  EXPECT_TRUE(err.empty()) << err;
}

TEST(LogOutput, AThreadStillLoggingWhileTheProcessExitsFindsTheLoggerWhole) {
  // In a child process, a detached thread logs in a loop while the main thread calls
  // `std::exit(0)`; the child must exit with code 0 rather than crash.
  EXPECT_EXIT(
      {
        init(*parse_filter("info"), false);
        static std::atomic<bool> logging{false};
        std::thread([] {
          const Target target{"ovrin_server::notify"};
          for (;;) {
            target.info("still running");
            // Set only after the first line has gone out, so the exit below happens while logging
            // is under way.
            logging = true;
          }
        }).detach();
        while (!logging) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovrin::log
