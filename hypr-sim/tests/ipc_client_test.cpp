// The stand-in's IPC answers, read by the system's own strict IPC client.

#include <gtest/gtest.h>

#include "hypr-ipc/queries.hpp"
#include "hypr-sim/sim_process.hpp"

namespace hypr::sim {
namespace {

// Starts three outputs, one marked focused and one disabled, plus two options, and reads them back
// through the hypr-ipc query functions rather than raw JSON.
TEST(HyprSimIpc, MonitorsAndOptionsReadBackAsStarted) {
  auto sim = SimProcess::start({"--output", "DP-1,1920x1080@60,scale=1.25", "--output",
                                "HDMI-A-1,2560x1440@144,transform=1,pos=-1440x0,focused", "--output",
                                "VIRT-1,800x600,disabled", "--option", "ecosystem:enforce_permissions=int:1",
                                "--option", "misc:vfr=bool:false"});
  ASSERT_TRUE(sim) << sim.error();
  // Built from what the process reports, so the queries reach this process's command socket.
  const hypr::ipc::HyprInstance instance{sim->signature(), sim->instance_dir()};

  auto monitors = hypr::ipc::list_monitors(instance);
  ASSERT_TRUE(monitors) << monitors.error().text();
  // The disabled output counts because list_monitors sends monitors all, as the recorded commands
  // at the end confirm.
  ASSERT_EQ(monitors->size(), 3u);
  const auto& dp = (*monitors)[0];
  EXPECT_EQ(dp.id, 0);
  EXPECT_EQ(dp.name, "DP-1");
  EXPECT_EQ(dp.width, 1920u);
  EXPECT_EQ(dp.height, 1080u);
  EXPECT_FLOAT_EQ(dp.scale, 1.25F);
  EXPECT_DOUBLE_EQ(dp.refresh_rate, 60.0);
  // Focus goes to HDMI-A-1, the output flagged focused, not to the first one.
  EXPECT_FALSE(dp.focused);
  EXPECT_TRUE(dp.dpms_status);
  const auto& hdmi = (*monitors)[1];
  EXPECT_EQ(hdmi.x, -1440);
  EXPECT_EQ(hdmi.transform, 1);
  EXPECT_TRUE(hdmi.focused);
  EXPECT_DOUBLE_EQ(hdmi.refresh_rate, 144.0);
  EXPECT_TRUE((*monitors)[2].disabled);

  auto permissions = hypr::ipc::get_option(instance, "ecosystem:enforce_permissions");
  ASSERT_TRUE(permissions) << permissions.error().text();
  // An int option set to 1 reads back as boolean true.
  EXPECT_EQ(hypr::ipc::option_as_bool(*permissions), true);
  auto vfr = hypr::ipc::get_option(instance, "misc:vfr");
  ASSERT_TRUE(vfr) << vfr.error().text();
  EXPECT_EQ(hypr::ipc::option_as_bool(*vfr), false);
  auto unknown = hypr::ipc::get_option(instance, "general:nonsense");
  ASSERT_FALSE(unknown);
  // The sim answers an unknown option with plain text rather than JSON, and the client reports
  // that as a Json error.
  EXPECT_EQ(unknown.error().kind, hypr::ipc::ErrorKind::Json);

  // The compositor received the commands as sent: no terminator, nothing appended.
  EXPECT_EQ(sim->ipc_commands(),
            (std::vector<std::string>{"j/monitors all", "j/getoption ecosystem:enforce_permissions",
                                      "j/getoption misc:vfr", "j/getoption general:nonsense"}));
}

}  // namespace
}  // namespace hypr::sim
