// The keymap watch against the stand-in compositor, which sends keymap events on demand.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "hypr-input/keymap_watch.hpp"
#include "hypr-sim/sim_process.hpp"

namespace hypr::input {
namespace {

using namespace std::chrono_literals;

// The watch ends with the compositor: stopping the stand-in lets the thread be joined, also
// when a test ends early.
struct StopAndJoin {
  hypr::sim::SimProcess& sim;
  std::thread& thread;
  ~StopAndJoin() {
    sim.stop();
    if (thread.joinable()) thread.join();
  }
};

// Collects what the watch delivers, for the test to wait on.
struct Delivered {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;

  KeymapCallback callback() {
    return [this](std::string text) {
      std::lock_guard lock(mutex);
      texts.push_back(std::move(text));
      changed.notify_all();
    };
  }
  // What has come once `n` keymaps have, or after 5 s.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return texts.size() >= n; });
    return texts;
  }
};

TEST(KeymapWatch, DeliversEachDistinctKeymapOnceWithoutTrailingNuls) {
  auto sim = hypr::sim::SimProcess::start();
  ASSERT_TRUE(sim) << sim.error();
  auto env = sim->client_env();
  Delivered delivered;
  auto thread = spawn_keymap_watch({}, delivered.callback());
  ASSERT_TRUE(thread) << thread.error().text();
  StopAndJoin stop{*sim, *thread};
  ASSERT_EQ(delivered.wait_for(1).size(), 1u);  // the keymap of the seat's keyboard
  EXPECT_NE(delivered.texts[0].find("xkb_keymap"), std::string::npos);
  EXPECT_NE(delivered.texts[0].back(), '\0');

  const auto send = [&](std::string_view name, std::string_view bytes, std::string_view settings = {}) {
    const auto path = sim->runtime_dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    auto reply = sim->control(fmt::format("keymap {} {}", path.string(), settings));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "ok 1");
  };
  using namespace std::string_literals;
  send("a", "keymap A\0"s);                      // 9 bytes, delivered as 8
  send("a-again", "keymap A\0"s);                // the same text: nothing
  send("b", "keymap B\0\0\0"s);                  // every trailing NUL goes
  send("latin1", "keymap \xE9\0"s);              // not UTF-8: warned about, skipped
  send("other-format", "keymap C\0"s, "format=0");  // not XKB text: ignored
  send("short", "keymap D\0"s, "size=64");       // fewer bytes than announced: skipped
  send("last", "keymap \xC3\xA9\0"s);            // UTF-8 é
  const auto seen = delivered.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], "keymap A");
  EXPECT_EQ(seen[2], "keymap B");
  EXPECT_EQ(seen[3], "keymap \xC3\xA9");
}

TEST(KeymapWatch, AKeyboardRegainedWithTheSameKeymapDeliversNothing) {
  auto sim = hypr::sim::SimProcess::start();
  ASSERT_TRUE(sim) << sim.error();
  auto env = sim->client_env();
  Delivered delivered;
  auto thread = spawn_keymap_watch({}, delivered.callback());
  ASSERT_TRUE(thread) << thread.error().text();
  StopAndJoin stop{*sim, *thread};
  ASSERT_EQ(delivered.wait_for(1).size(), 1u);
  const auto control = [&](const std::string& command) {
    auto reply = sim->control(command);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->starts_with("ok")) << *reply;
  };
  const auto path = sim->runtime_dir() / "other";
  std::ofstream(path, std::ios::binary) << std::string("keymap other\0", 13);
  control("keymap " + path.string());
  ASSERT_EQ(delivered.wait_for(2).size(), 2u);
  control("seat-capabilities none");
  control("seat-capabilities keyboard");  // the new keyboard gets the seat's keymap again
  ASSERT_EQ(delivered.wait_for(3).size(), 3u);
  EXPECT_EQ(delivered.texts[2], delivered.texts[0]);
  control("seat-capabilities none");
  control("seat-capabilities keyboard");  // the same text as last time: nothing
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sim->requests("wl_seat", "get_keyboard").size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  control("keymap " + path.string());
  const auto seen = delivered.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], "keymap other");
  EXPECT_EQ(sim->requests("wl_keyboard", "release").size(), 2u);
}

TEST(KeymapWatch, EndsWhenThereIsNoCompositor) {
  auto dir = hypr::sim::TempDir::create("keymap-watch");
  ASSERT_TRUE(dir);
  hypr::sim::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir->path().string()).set("WAYLAND_DISPLAY", "wayland-none");
  bool called = false;
  auto thread = spawn_keymap_watch({}, [&](std::string) { called = true; });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace hypr::input
