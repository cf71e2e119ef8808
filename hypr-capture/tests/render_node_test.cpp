#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <fstream>

#include "hypr-capture/render_node.hpp"
#include "hypr-sim/sim_process.hpp"
#include "render_node_parts.hpp"

namespace hypr::capture {
namespace {

using hypr::sim::ScopedEnv;
using hypr::sim::SimProcess;
using hypr::sim::TempDir;

TEST(RenderNode, SplitsDeviceNumbersLikeTheCLibrary) {
  for (const auto& [maj, min] : {std::pair{226u, 0u}, std::pair{226u, 128u}, std::pair{0x12345u, 0xabcdefu},
                                std::pair{0xfffffu, 0xffffffffu}}) {
    EXPECT_EQ(split_device_number(makedev(maj, min)), (DeviceNumber{maj, min})) << maj << ":" << min;
  }
}

TEST(RenderNode, MainDeviceMustBeEightBytes) {
  const std::uint64_t dev = makedev(226, 128);
  std::uint8_t bytes[8];
  std::memcpy(bytes, &dev, sizeof dev);
  EXPECT_EQ(device_from_main_device(bytes), dev);
  EXPECT_EQ(device_from_main_device(std::span(bytes, 4)), std::nullopt);
  EXPECT_EQ(device_from_main_device({}), std::nullopt);
}

TEST(RenderNode, NodeNames) {
  for (const auto* good : {"renderD128", "renderD0", "renderD+129", "renderD4294967295", "renderD00128"}) {
    EXPECT_TRUE(is_render_node_name(good)) << good;
  }
  for (const auto* bad : {"renderD", "renderDx", "renderD4294967296", "renderD-1", "renderD12a", "renderD+",
                          "renderD++1", "card0", "controlD64", "xrenderD128", "renderD 128"}) {
    EXPECT_FALSE(is_render_node_name(bad)) << bad;
  }
}

// A sysfs tree: dev/char/<major>:<minor>/device/drm/<entries>.
struct FakeSysfs {
  TempDir root = *TempDir::create("hypr-sysfs");
  void device(const std::string& number, std::initializer_list<const char*> entries) const {
    const auto drm = root.path() / "dev" / "char" / number / "device" / "drm";
    std::filesystem::create_directories(drm);
    for (const auto* entry : entries) std::filesystem::create_directory(drm / entry);
  }
};

TEST(RenderNode, SysfsLookUp) {
  FakeSysfs sysfs;
  sysfs.device("226:0", {"card0", "renderD128", "controlD64"});
  sysfs.device("226:1", {"card1", "renderD", "renderDx", "renderD4294967296"});
  sysfs.device("226:2", {"renderD+129"});
  sysfs.device("226:128", {"card0", "renderD128"});
  EXPECT_EQ(render_node_for_device(makedev(226, 0), sysfs.root.path()), "/dev/dri/renderD128");
  EXPECT_EQ(render_node_for_device(makedev(226, 128), sysfs.root.path()), "/dev/dri/renderD128");
  EXPECT_EQ(render_node_for_device(makedev(226, 1), sysfs.root.path()), std::nullopt);
  EXPECT_EQ(render_node_for_device(makedev(226, 2), sysfs.root.path()), "/dev/dri/renderD+129");
  EXPECT_EQ(render_node_for_device(makedev(226, 3), sysfs.root.path()), std::nullopt);
}

TEST(RenderNode, AnExplicitChoiceNeverContactsTheCompositor) {
  auto sim = SimProcess::start({"--global", "zwp_linux_dmabuf_v1", "--dmabuf-main-device", "226:0"});
  ASSERT_TRUE(sim) << sim.error();
  auto env = sim->client_env();
  env.set("WAYLAND_DISPLAY", sim->display()).set("OVRIN_RENDER_NODE", "/dev/dri/renderD131");

  EXPECT_EQ(choose_render_node("/dev/dri/renderD130", {}), "/dev/dri/renderD130");
  EXPECT_EQ(choose_render_node(std::nullopt, {}), "/dev/dri/renderD131");  // not checked for existence
  EXPECT_TRUE(sim->record().empty()) << sim->record().front().dump();
}

TEST(RenderNode, DiscoveredFromTheDmabufMainDevice) {
  FakeSysfs sysfs;
  sysfs.device("226:0", {"card0", "renderD129"});
  auto sim = SimProcess::start({"--global", "zwp_linux_dmabuf_v1@4", "--dmabuf-main-device", "226:0"});
  ASSERT_TRUE(sim) << sim.error();
  auto env = sim->client_env();
  env.unset("OVRIN_RENDER_NODE");

  EXPECT_EQ(choose_render_node(std::nullopt, {}, sysfs.root.path()), "/dev/dri/renderD129");
  EXPECT_EQ(sim->requests("zwp_linux_dmabuf_v1", "get_default_feedback").size(), 1u);
  const auto binds = sim->requests("wl_registry", "bind");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0]["args"][1], "zwp_linux_dmabuf_v1");
  EXPECT_EQ(binds[0]["args"][2], 4);

  // A device sysfs does not know: the default.
  EXPECT_EQ(choose_render_node(std::nullopt, {}, TempDir::create()->path()), kDefaultRenderNode);
}

TEST(RenderNode, DefaultWithoutDmabufFeedback) {
  FakeSysfs sysfs;
  sysfs.device("226:128", {"renderD200"});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},                                         // no zwp_linux_dmabuf_v1 at all
           {"--global", "zwp_linux_dmabuf_v1@3"}}) {   // too old for feedback
    auto sim = SimProcess::start(args);
    ASSERT_TRUE(sim) << sim.error();
    auto env = sim->client_env();
    env.unset("OVRIN_RENDER_NODE");
    EXPECT_EQ(choose_render_node(std::nullopt, {}, sysfs.root.path()), kDefaultRenderNode);
    EXPECT_TRUE(sim->requests("zwp_linux_dmabuf_v1").empty());
  }

  // No compositor reachable at all.
  auto empty = TempDir::create();
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", empty->path().string()).unset("WAYLAND_DISPLAY").unset("HYPRLAND_INSTANCE_SIGNATURE");
  env.unset("OVRIN_RENDER_NODE");
  EXPECT_EQ(choose_render_node(std::nullopt, {}, sysfs.root.path()), kDefaultRenderNode);
}

}  // namespace
}  // namespace hypr::capture
