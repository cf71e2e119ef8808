// hypr-wl against the stand-in compositor.

#include <gtest/gtest.h>

#include <wayland-client-protocol.h>

#include "hypr-sim/sim_process.hpp"
#include "hypr-wl/wl.hpp"

namespace hypr::wl {
namespace {

using hypr::sim::SimProcess;

TEST(AgainstSim, OutputsAreListedAsStarted) {
  auto sim = SimProcess::start({"--output", "DP-1,1920x1080@60,scale=1.25", "--output",
                                "HDMI-A-1,3840x2160@30,scale=2,transform=1,description=Side"});
  ASSERT_TRUE(sim) << sim.error();
  // env must stay alive for the whole test, because the empty target below resolves the display
  // from the environment it supplies.
  auto env = sim->client_env();  // found through the instance, not WAYLAND_DISPLAY

  auto connection = connect_with_globals({});
  ASSERT_TRUE(connection) << connection.error().text();
  OutputList outputs;
  std::vector<std::size_t> done;
  outputs.on_done = [&](std::size_t index) { done.push_back(index); };
  // on_done is set before binding, so it is already in place when the roundtrip delivers the done
  // events.
  bind_outputs(*connection, outputs);
  ASSERT_EQ(outputs.entries.size(), 2u);
  // One roundtrip delivers each output's initial events, ending with done, so both indices arrive
  // in binding order.
  ASSERT_GE(wl_display_roundtrip(connection->display()), 0);
  EXPECT_EQ(done, (std::vector<std::size_t>{0, 1}));

  const auto infos = output_infos(outputs.entries);
  EXPECT_EQ(infos[0].name, "DP-1");
  EXPECT_EQ(infos[0].description, "hypr-sim DP-1");
  EXPECT_EQ(infos[0].width, 1920);
  EXPECT_EQ(infos[0].height, 1080);
  EXPECT_EQ(infos[0].refresh_mhz, 60000);
  // The integer scale read back for the configured 1.25 is 2, so logical_size gives 1920x1080 / 2
  // = 960x540.
  EXPECT_EQ(infos[0].scale, 2);
  EXPECT_EQ(infos[0].logical_size(), std::make_pair(960, 540));
  EXPECT_TRUE(infos[0].done);
  EXPECT_EQ(infos[1].name, "HDMI-A-1");
  EXPECT_EQ(infos[1].description, "Side");
  EXPECT_EQ(infos[1].transform, 1u);
  // 1536 equals DP-1's width of 1920 divided by its configured scale of 1.25.
  EXPECT_EQ(infos[1].x, 1536);
  // 3840x2160, rotated by transform 1 and halved, gives 1080x1920.
  EXPECT_EQ(infos[1].logical_size(), std::make_pair(1080, 1920));

  auto hdmi = find_output(outputs.entries, "HDMI-A-1");
  ASSERT_TRUE(hdmi);
  EXPECT_EQ(hdmi->output.get(), outputs.entries[1].output.get());

  // The compositor saw both outputs bound at version 4.
  const auto binds = sim->requests("wl_registry", "bind");
  ASSERT_EQ(binds.size(), 2u);
  for (const auto& bind : binds) {
    EXPECT_EQ(bind["args"][1], "wl_output");
    EXPECT_EQ(bind["args"][2], 4);
  }
}

TEST(AgainstSim, SeatAndBindFailures) {
  auto sim = SimProcess::start({"--global", "wl_seat@5", "--seat-name", "seat-x"});
  ASSERT_TRUE(sim) << sim.error();
  auto env = sim->client_env();
  auto connection = connect_with_globals({sim->display(), std::nullopt});
  ASSERT_TRUE(connection) << connection.error().text();

  BoundSeat seat;
  // The range 1 to 7 against an advertised version of 5 binds at 5.
  ASSERT_TRUE(bind_seat(*connection, seat, 1, 7));
  ASSERT_GE(wl_display_roundtrip(connection->display()), 0);
  EXPECT_EQ(seat.name, "seat-x");
  EXPECT_TRUE(seat.has_keyboard);
  EXPECT_FALSE(seat.has_pointer);
  EXPECT_TRUE(require_seat(seat));
  EXPECT_EQ(sim->requests("wl_registry", "bind").at(0)["args"][2], 5);  // min(advertised, 7)

  BoundSeat newer;
  // A minimum of 6 is above the advertised 5, so binding fails with the version error.
  auto too_old = bind_seat(*connection, newer, 6, 7);
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().text(), "wayland: the requested version of the global is not supported");
  // Only wl_seat was requested as an extra global, and binding wl_compositor here yields the
  // not-found error.
  auto absent = connection->bind(&wl_compositor_interface, 1, 4);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "wayland: the requested global was not found in the registry");
  EXPECT_EQ(sorted_globals(connection->globals()).front().interface, "ext_data_control_manager_v1");
}

// Two instances share one runtime directory, and the newer one starts second. Discovery must pick
// by recency and liveness.
TEST(AgainstSim, DiscoveryTakesTheNewestLiveInstance) {
  auto runtime = hypr::sim::TempDir::create("hypr-wl-two");
  ASSERT_TRUE(runtime);
  hypr::sim::SimStart older{.args = {"--signature", "older", "--socket", "wayland-old"},
                            .runtime_dir = runtime->path()};
  auto first = SimProcess::start(older);
  ASSERT_TRUE(first) << first.error();
  hypr::sim::SimStart newer{.args = {"--signature", "newer", "--socket", "wayland-new"},
                            .runtime_dir = runtime->path()};
  auto second = SimProcess::start(newer);
  ASSERT_TRUE(second) << second.error();
  auto env = first->client_env();

  auto display = resolve_display({});
  ASSERT_TRUE(display) << display.error().text();
  // The newer instance is tried first and accepts the connection.
  EXPECT_EQ(*display, "wayland-new");

  second->kill();  // its directory and socket file stay, but nothing listens
  display = resolve_display({});
  ASSERT_TRUE(display) << display.error().text();
  // The killed instance's socket file remains but refuses connections, so discovery falls back to
  // the older one.
  EXPECT_EQ(*display, "wayland-old");
  auto connection = connect_wayland({});
  EXPECT_TRUE(connection) << connection.error().text();
}

}  // namespace
}  // namespace hypr::wl
