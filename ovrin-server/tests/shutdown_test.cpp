// SIGTERM and SIGINT around the session's teardown, each case in a process of its own (the
// handler, once installed, stays for the process): which signals end the process at once
// and which the session goes on from.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <asio/io_context.hpp>
#include <ovrin-log/log.hpp>

#include "shutdown.hpp"

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;

// Status of a process that went on to its end (no signal ended it), and of one whose
// shutdown signal could not be set up.
constexpr int kWentOn = 0;
constexpr int kNoSignal = 3;
// How long a process that should go on waits for an ending that would wrongly come; far
// longer than the ending thread takes to act on a signal.
constexpr auto kSettle = 300ms;
// How long a process that should end waits for it: reaching it is a failure.
constexpr auto kEndLimit = 20s;

[[noreturn]] void run_in_own_process(const std::function<void(const ShutdownSignal&)>& act, bool ends) {
  ovrin::log::init(*ovrin::log::parse_filter("info"), false);
  asio::io_context io;
  auto shutdown = ShutdownSignal::create(io.get_executor());
  if (!shutdown) ::_exit(kNoSignal);
  act(*shutdown);
  std::this_thread::sleep_for(ends ? std::chrono::milliseconds(kEndLimit) : kSettle);
  ::_exit(kWentOn);
}

TEST(ShutdownSignal, ASignalDuringTheTeardownOrNotTakenBeforeItEndsTheProcessAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const ShutdownSignal&)> act;
    const char* logged;
  };
  const Case cases[] = {
      // Arrived while the loop ended for another reason: the runtime never ran to see it.
      {"a signal the loop did not take, then the teardown",
       [](const ShutdownSignal& shutdown) {
         (void)std::raise(SIGTERM);
         shutdown.begin_teardown();
       },
       "signal during the teardown; ending at once signal=SIGTERM"},
      {"the teardown, then a signal",
       [](const ShutdownSignal& shutdown) {
         shutdown.begin_teardown();
         (void)std::raise(SIGINT);
       },
       "signal during the teardown; ending at once signal=SIGINT"},
      {"a second signal after the one the session ends on",
       [](const ShutdownSignal& shutdown) {
         (void)std::raise(SIGINT);
         shutdown.take();
         (void)std::raise(SIGTERM);
       },
       "signal during the teardown; ending at once signal=SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(run_in_own_process(c.act, true), testing::ExitedWithCode(1), c.logged);
  }
}

TEST(ShutdownSignal, TheTeardownAfterTheSignalItEndsOnGoesOn) {
  EXPECT_EXIT(run_in_own_process(
                  [](const ShutdownSignal& shutdown) {
                    (void)std::raise(SIGTERM);
                    // Seen at once, before the runtime has run.
                    if (!shutdown.pending()) ::_exit(kNoSignal);
                    shutdown.take();
                    shutdown.begin_teardown();
                  },
                  false),
              testing::ExitedWithCode(kWentOn), "");
}

}  // namespace
}  // namespace ovrin::server
