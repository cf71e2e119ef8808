// Headless outputs against the stand-in compositor, run as a real process, in each of its
// configuration dialects.

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <hypr-ipc/instance.hpp>
#include <hypr-ipc/monitor_mode.hpp>
#include <hypr-ipc/queries.hpp>

#include "hypr-sim/sim_process.hpp"
#include "ovrin-server-desktop/headless_output.hpp"

namespace ovrin::server {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Turns a failed start into a `std::runtime_error` carrying the sim's error text, so the tests
// need no failure branch.
hypr::sim::SimProcess start_sim(Strings args) {
  auto sim = hypr::sim::SimProcess::start(std::move(args));
  if (!sim) throw std::runtime_error("hypr-sim did not start: " + sim.error());
  return std::move(*sim);
}

// Exact, whole-string match over the recorded commands.
bool has(const Strings& all, std::string_view one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// Polls the sim's record (a safety net only: the keeper acts on its own thread).
bool wait_for_command(const hypr::sim::SimProcess& sim, std::string_view command) {
  // A 20 s deadline polled every 20 ms, so about 1000 checks at most. It returns false rather than
  // failing, so the caller's EXPECT reports it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!has(sim.ipc_commands(), command)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Gives nullopt both when the listing call fails and when no monitor has that name.
std::optional<hypr::ipc::Monitor> listed(const hypr::ipc::HyprInstance& instance, std::string_view name) {
  auto monitors = hypr::ipc::list_monitors(instance);
  if (!monitors) return std::nullopt;
  for (auto& m : *monitors) {
    if (m.name == name) return m;
  }
  return std::nullopt;
}

// Only the size limits are set; every other field keeps its default.
proto::ClientCaps caps(std::uint32_t w, std::uint32_t h) {
  proto::ClientCaps c;
  c.max_width = w;
  c.max_height = h;
  return c;
}

// The legacy dialect expects only the `keyword` command. The lua and bare dialects expect the
// `eval` form as well, and only lua expects a different dpms dispatch.
TEST(HeadlessWithHyprSim, EachDialectGetsItsModeAndPowerCommands) {
  struct Case {
    const char* dialect;
    Strings mode_commands;
    std::string dpms_command;
  };
  const std::string eval =
      "eval hl.monitor({ output = \"ovrin-1\", mode = \"1280x720@60\", position = \"auto\", scale = 1 })";
  const std::string keyword = "keyword monitor ovrin-1,1280x720@60,auto,1";
  const Case cases[] = {
      {"legacy", {keyword}, "dispatch dpms on ovrin-1"},
      {"lua", {keyword, eval}, "dispatch hl.dsp.dpms({ action = \"on\", monitor = \"ovrin-1\" })"},
      {"bare", {keyword, eval}, "dispatch dpms on ovrin-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialect);
    // Each dialect gets a fresh sim process, so recorded commands and monitors never carry over
    // between cases.
    auto sim = start_sim({"--ipc-dialect", c.dialect});
    // Kept in a named variable so it lasts for the whole iteration instead of being discarded at
    // once.
    const auto env = sim.client_env();
    auto instance = hypr::ipc::find_instance(std::nullopt);
    ASSERT_TRUE(instance) << instance.error().text();
    {
      auto out = create_headless_output(*instance, caps(1280, 720));
      ASSERT_TRUE(out) << out.error().full_text();
      EXPECT_EQ(out->name(), "ovrin-1");
      EXPECT_EQ(out->width, 1280u);
      EXPECT_EQ(out->height, 720u);
      // A snapshot taken right after creation: the mode commands must already be there without any
      // waiting.
      const auto commands = sim.ipc_commands();
      for (const auto& want : c.mode_commands) EXPECT_TRUE(has(commands, want)) << want;
      const auto monitor = listed(*instance, "ovrin-1");
      ASSERT_TRUE(monitor);
      EXPECT_TRUE(monitor->dpms_status);

      // The desktop's idle handling switches it off; the keeper switches it back on.
      ASSERT_TRUE(sim.control("dpms ovrin-1 off"));
      EXPECT_TRUE(wait_for_command(sim, c.dpms_command));
      const auto until = std::chrono::steady_clock::now() + 20s;
      // Seeing the command recorded does not prove the listed state changed, so the listing is
      // polled as well.
      while (!listed(*instance, "ovrin-1")->dpms_status && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(listed(*instance, "ovrin-1")->dpms_status);
    }
    // The inner scope has ended and the output was dropped, which must have sent its removal.
    EXPECT_TRUE(has(sim.ipc_commands(), "output remove ovrin-1"));
    EXPECT_FALSE(listed(*instance, "ovrin-1"));
  }
}

TEST(HeadlessWithHyprSim, AResizeAtAFractionalScaleIsAlignedAndListed) {
  auto sim = start_sim({});
  const auto env = sim.client_env();
  auto instance = hypr::ipc::find_instance(std::nullopt);
  ASSERT_TRUE(instance) << instance.error().text();
  auto out = create_headless_output(*instance, caps(3840, 2160));
  ASSERT_TRUE(out) << out.error().full_text();
  // The expected result is 1278x720: 1278 / 1.5 = 852 and 720 / 1.5 = 480 are whole numbers,
  // whereas 1280 / 1.5 is not.
  const auto mode = hypr::ipc::align_size_to_scale(1280, 720, 1.5F);
  ASSERT_TRUE(hypr::ipc::set_monitor_mode(*instance, out->name(), mode.width, mode.height, 1.5F, 60));
  EXPECT_TRUE(has(sim.ipc_commands(), "keyword monitor ovrin-1,1278x720@60,auto,1.5"));
  const auto monitor = listed(*instance, "ovrin-1");
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->width, 1278u);
  EXPECT_EQ(monitor->height, 720u);
  // An exact float comparison is fine here because 1.5 is exactly representable.
  EXPECT_EQ(monitor->scale, 1.5F);
}

TEST(HeadlessWithHyprSim, AnOutputNeverListedIsRemovedAndASlowCreateStillAccepted) {
  auto sim = start_sim({});
  const auto env = sim.client_env();
  auto instance = hypr::ipc::find_instance(std::nullopt);
  ASSERT_TRUE(instance) << instance.error().text();

  // The sim never lists the headless output. Creation must fail at its deadline and send a removal
  // as its last command.
  ASSERT_TRUE(sim.control("headless-delay never"));
  auto never = create_headless_output(*instance, caps(1920, 1080));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "headless output ovrin-1 did not appear before the setup deadline");
  EXPECT_EQ(sim.ipc_commands().back(), "output remove ovrin-1");

  // Answered after the request's 5 s time-out: the output is awaited by its name.
  ASSERT_TRUE(sim.control("headless-delay 0"));
  // The output request's answer comes 7 s late, longer than the request's time-out, yet creation
  // must still succeed. The name ovrin-1 is free again after the earlier removal.
  ASSERT_TRUE(sim.control("ipc-delay output 7000"));
  auto slow = create_headless_output(*instance, caps(1920, 1080));
  ASSERT_TRUE(slow) << slow.error().full_text();
  EXPECT_EQ(slow->name(), "ovrin-1");
  EXPECT_EQ(slow->width, 1920u);
  ASSERT_TRUE(sim.control("ipc-delay output 0"));  // the removal on drop answered at once
}

}  // namespace
}  // namespace ovrin::server
