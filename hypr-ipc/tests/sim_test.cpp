// Discovery and queries against the stand-in compositor, hypr-sim, run as a real process.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_hyprland.hpp"
#include "hypr-ipc/instance.hpp"
#include "hypr-ipc/queries.hpp"
#include "hypr-sim/sim_process.hpp"

namespace hypr::ipc {
namespace {
namespace fs = std::filesystem;
using hypr::sim::SimProcess;
using hypr::sim::SimStart;

// A failed start throws instead of returning an error, and gtest reports the throw as a failure of
// the calling test.
SimProcess start_sim(std::vector<std::string> args, std::optional<fs::path> runtime = std::nullopt) {
  SimStart how;
  how.args = std::move(args);
  how.runtime_dir = std::move(runtime);
  auto sim = SimProcess::start(std::move(how));
  if (!sim) throw std::runtime_error("hypr-sim did not start: " + sim.error());
  return std::move(*sim);
}

// Folds success and failure into one string, so a wrong pick and an error both show their text in
// a failed EXPECT_EQ.
std::string signature_of(const Result<HyprInstance>& found) {
  return found ? found->signature : "error: " + found.error().text();
}

TEST(WithHyprSim, DiscoveryPicksTheNewestLiveInstanceAndSkipsACrashedOne) {
  testing::TempDir runtime;
  SimProcess older = start_sim({"--signature", "older"}, runtime.path());
  SimProcess newer = start_sim({"--signature", "newer"}, runtime.path());
  SimProcess crashed = start_sim({"--signature", "crashed"}, runtime.path());
  // Kept in a named variable so it lives until the test ends.
  const auto env = older.client_env();
  // Fixed modification times make the order older, newer, crashed regardless of start timing, so
  // crashed has the newest directory.
  testing::set_mtime(older.instance_dir(), 1000);
  testing::set_mtime(newer.instance_dir(), 2000);
  testing::set_mtime(crashed.instance_dir(), 3000);

  // The newest compositor dies without cleaning up: its socket file stays, nobody listens.
  crashed.kill();
  // The socket file still exists, so discovery has to tell a dead socket from a live one rather
  // than just check the path.
  ASSERT_TRUE(fs::exists(crashed.instance_dir() / ".socket.sock"));

  // Without a signature, discovery takes the newest directory whose socket has a listener, so
  // crashed is skipped and newer wins.
  const auto found = find_instance(std::nullopt);
  EXPECT_EQ(signature_of(found), "newer");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dir, newer.instance_dir());
  // The chosen instance's lock file must name the same Wayland display the sim serves.
  const auto display = read_lock_socket_name(*found);
  ASSERT_TRUE(display) << display.error().text();
  EXPECT_EQ(*display, newer.display());
  // Discovery connects but sends no command.
  EXPECT_TRUE(newer.ipc_commands().empty());

  // A stopped compositor is gone from the choice too.
  newer.stop();
  // crashed is still skipped, and older, with the lowest time, is the only live one left.
  EXPECT_EQ(signature_of(find_instance(std::nullopt)), "older");
}

TEST(WithHyprSim, NoInstanceOnceTheOnlyCompositorHasStopped) {
  testing::TempDir runtime;
  // The environment is pinned here: XDG_RUNTIME_DIR points at the temp directory and
  // HYPRLAND_INSTANCE_SIGNATURE is unset, so no signature from the surrounding environment plays a
  // part.
  const testing::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  const testing::ScopedEnv sig("HYPRLAND_INSTANCE_SIGNATURE", std::nullopt);
  {
    SimProcess sim = start_sim({"--signature", "only"}, runtime.path());
    EXPECT_EQ(signature_of(find_instance(std::nullopt)), "only");
    sim.stop();
  }
  const auto found = find_instance(std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(),
            fmt::format("no Hyprland instance found under {}/hypr", runtime.path().string()));
}

TEST(WithHyprSim, ListMonitorsReturnsTheOutputsTheStandInWasStartedWith) {
  // Output specs are NAME,WIDTHxHEIGHT@RATE followed by options. VIRT-1 is disabled yet still
  // listed, and DP-1's dpms_status is true without being asked for.
  SimProcess sim = start_sim({"--output", "DP-1,1920x1080@60,scale=1.25,focused", "--output",
                              "HDMI-A-1,1280x1024@75,transform=3,pos=-1024x0", "--output",
                              "VIRT-1,640x480,disabled"});
  const auto env = sim.client_env();
  const auto instance = find_instance(std::nullopt);
  ASSERT_TRUE(instance) << instance.error().text();

  const auto monitors = list_monitors(*instance);
  ASSERT_TRUE(monitors) << monitors.error().text();
  ASSERT_EQ(monitors->size(), 3U);
  const Monitor& dp = (*monitors)[0];
  EXPECT_EQ(dp.name, "DP-1");
  EXPECT_EQ(dp.width, 1920U);
  EXPECT_EQ(dp.height, 1080U);
  EXPECT_DOUBLE_EQ(dp.refresh_rate, 60.0);
  EXPECT_FLOAT_EQ(dp.scale, 1.25F);
  EXPECT_TRUE(dp.focused);
  EXPECT_TRUE(dp.dpms_status);
  const Monitor& hdmi = (*monitors)[1];
  EXPECT_EQ(hdmi.name, "HDMI-A-1");
  EXPECT_EQ(hdmi.width, 1280U);
  EXPECT_EQ(hdmi.height, 1024U);
  EXPECT_EQ(hdmi.x, -1024);
  EXPECT_EQ(hdmi.y, 0);
  EXPECT_EQ(hdmi.transform, 3);
  EXPECT_FALSE(hdmi.focused);
  EXPECT_EQ((*monitors)[2].name, "VIRT-1");
  EXPECT_TRUE((*monitors)[2].disabled);

  // The command arrived as its bare bytes: no newline, no NUL.
  EXPECT_EQ(sim.ipc_commands(), std::vector<std::string>{"j/monitors all"});
}

// Options are given as NAME=KIND:VALUE. option_as_bool gives true for int 1, false for bool false
// and nullopt for a float, and an unknown name fails as Json. Each query sends one j/getoption
// command, in call order.
TEST(WithHyprSim, GetOptionReadsValuesAndRejectsUnknownOptions) {
  SimProcess sim = start_sim({"--option", "ecosystem:enforce_permissions=int:1", "--option",
                              "misc:vfr=bool:false", "--option", "decoration:rounding_power=float:2.5"});
  const auto env = sim.client_env();
  const auto instance = find_instance(std::nullopt);
  ASSERT_TRUE(instance) << instance.error().text();

  const auto enforce = get_option(*instance, "ecosystem:enforce_permissions");
  ASSERT_TRUE(enforce) << enforce.error().text();
  EXPECT_EQ(enforce->option, "ecosystem:enforce_permissions");
  EXPECT_EQ(enforce->int_, 1);
  EXPECT_EQ(option_as_bool(*enforce), std::optional<bool>(true));

  const auto vfr = get_option(*instance, "misc:vfr");
  ASSERT_TRUE(vfr) << vfr.error().text();
  EXPECT_EQ(option_as_bool(*vfr), std::optional<bool>(false));

  const auto power = get_option(*instance, "decoration:rounding_power");
  ASSERT_TRUE(power) << power.error().text();
  EXPECT_EQ(power->float_, 2.5);
  EXPECT_EQ(option_as_bool(*power), std::nullopt);

  const auto unknown = get_option(*instance, "general:nonsense");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Json);

  EXPECT_EQ(sim.ipc_commands(),
            (std::vector<std::string>{"j/getoption ecosystem:enforce_permissions", "j/getoption misc:vfr",
                                      "j/getoption decoration:rounding_power",
                                      "j/getoption general:nonsense"}));
}

}  // namespace
}  // namespace hypr::ipc
