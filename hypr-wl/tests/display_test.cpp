// Which socket a target means, and how connecting fails.

#include <gtest/gtest.h>

#include <fstream>

#include "hypr-sim/sim_process.hpp"
#include "hypr-wl/wl.hpp"

namespace hypr::wl {
namespace {

using hypr::sim::ScopedEnv;
using hypr::sim::TempDir;

// A runtime directory with instance directories made by hand: a socket file is enough
// for a named instance (nothing connects to it).
struct FakeRuntime {
  // Each FakeRuntime owns a fresh temporary directory; the dereference assumes creation succeeded.
  TempDir dir = *TempDir::create("hypr-wl-runtime");

  // Writes .socket.sock as an empty regular file, so it exists but can never accept a connection.
  // The lock text is written in binary, so CRLF endings survive.
  void add_instance(const std::string& signature, const std::string& lock_text) const {
    const auto instance = dir.path() / "hypr" / signature;
    std::filesystem::create_directories(instance);
    std::ofstream(instance / ".socket.sock") << "";
    std::ofstream(instance / "hyprland.lock", std::ios::binary) << lock_text;
  }
};

// HYPRLAND_INSTANCE_SIGNATURE is cleared so that only the targets and WAYLAND_DISPLAY decide the
// four cases.
TEST(ResolveDisplay, Precedence) {
  FakeRuntime runtime;
  runtime.add_instance("sigA", "1234\nwayland-7\n");
  runtime.add_instance("sigB", "1234\r\nwayland-8\r\n");
  ScopedEnv env;
  // XDG_RUNTIME_DIR points discovery at the fake runtime.
  env.set("XDG_RUNTIME_DIR", runtime.dir.path().string()).set("WAYLAND_DISPLAY", "wayland-env");
  env.unset("HYPRLAND_INSTANCE_SIGNATURE");

  struct Case {
    WlTarget target;
    std::string want;
  };
  const Case cases[] = {
      {{"wayland-given", "no-such-instance"}, "wayland-given"},  // display wins, no look-up
      {{std::nullopt, std::nullopt}, "wayland-env"},
      {{std::nullopt, "sigA"}, "wayland-7"},  // an instance named: WAYLAND_DISPLAY is not consulted
      {{std::nullopt, "sigB"}, "wayland-8"},  // CRLF lock file
  };
  for (const auto& c : cases) {
    auto got = resolve_display(c.target);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }

  // With no instance named and WAYLAND_DISPLAY empty, the signature from the environment selects
  // sigA.
  env.set("HYPRLAND_INSTANCE_SIGNATURE", "sigA").set("WAYLAND_DISPLAY", "");
  auto from_env = resolve_display({});
  ASSERT_TRUE(from_env) << from_env.error().text();
  EXPECT_EQ(*from_env, "wayland-7");
  env.set("WAYLAND_DISPLAY", "wayland-\xff");  // not UTF-8: counts as unset
  from_env = resolve_display({});
  ASSERT_TRUE(from_env) << from_env.error().text();
  EXPECT_EQ(*from_env, "wayland-7");

  // resolve_instance reports the named instance's signature and its directory under runtime/hypr.
  auto instance = resolve_instance({std::nullopt, "sigB"});
  ASSERT_TRUE(instance) << instance.error().text();
  EXPECT_EQ(instance->signature, "sigB");
  EXPECT_EQ(instance->dir, runtime.dir.path() / "hypr" / "sigB");
  auto missing = resolve_instance({std::nullopt, "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "no Wayland display: set WAYLAND_DISPLAY or run inside Hyprland (Hyprland instance nope does not exist)");
}

// Each discovery failure is wrapped as a no-display error, with the discovery message in
// parentheses.
TEST(ResolveDisplay, FailuresBecomeNoDisplay) {
  FakeRuntime runtime;
  // This lock file holds only the process-id line, so it has no socket name.
  runtime.add_instance("one-line", "1234\n");
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.dir.path().string()).set("WAYLAND_DISPLAY", "");  // empty counts as unset
  env.unset("HYPRLAND_INSTANCE_SIGNATURE");
  const auto hypr = (runtime.dir.path() / "hypr").string();

  // The instance's socket is a regular file, so an unnamed lookup finds no live instance.
  auto none = resolve_display({});  // the only instance's socket accepts nothing
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no Wayland display: set WAYLAND_DISPLAY or run inside Hyprland (no Hyprland instance found under " +
                hypr + ")");
  // A signature with no directory fails before any lock file is read.
  auto unknown = resolve_display({std::nullopt, "gone"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "no Wayland display: set WAYLAND_DISPLAY or run inside Hyprland (Hyprland instance gone does not exist)");
  // The instance exists, so this failure comes from its lock file.
  auto bad_lock = resolve_display({std::nullopt, "one-line"});
  ASSERT_FALSE(bad_lock);
  EXPECT_EQ(bad_lock.error().text(), "no Wayland display: set WAYLAND_DISPLAY or run inside Hyprland (lock file " +
                                         hypr + "/one-line/hyprland.lock has no Wayland socket name)");
}

// An absolute display is used as a path unchanged. A relative name is joined onto XDG_RUNTIME_DIR,
// and the error detail is that full path.
TEST(ConnectWayland, SocketPaths) {
  FakeRuntime runtime;
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.dir.path().string());
  auto absolute = connect_wayland({"/nonexistent/wayland-0", std::nullopt});
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error().text(), "connect to /nonexistent/wayland-0: No such file or directory");
  auto relative = connect_wayland({"wayland-1", std::nullopt});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind, ErrorKind::Connect);
  EXPECT_EQ(relative.error().detail, (runtime.dir.path() / "wayland-1").string());
}

}  // namespace
}  // namespace hypr::wl
