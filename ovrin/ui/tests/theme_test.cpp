#include <gtest/gtest.h>

#include <adwaita.h>

#include <fstream>
#include <thread>

#include "ovrin-ui/theme.hpp"
#include "window_fixture.hpp"

namespace ovrin::ui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Writes `name` in `dir` and waits, without running the main loop, until the directory's
// file monitors have taken it in, and with it every change made there before: a second
// monitor of the directory on a context of its own sees the new file. The changes reach
// every monitor of a directory in the order they happened, from a thread of the toolkit's
// own that a loaded machine can hold back for longer than the follower's settle time.
bool write_and_wait_for_monitors(const fs::path& dir, const std::string& name) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GFile* file = g_file_new_for_path(dir.c_str());
  GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
  g_object_unref(file);
  g_main_context_pop_thread_default(context);
  struct Watch {
    std::string name;
    bool seen = false;
  } watch{name};
  g_signal_connect(monitor, "changed",
                   G_CALLBACK(+[](GFileMonitor*, GFile* changed, GFile*, GFileMonitorEvent, gpointer data) {
                     auto* w = static_cast<Watch*>(data);
                     char* base = g_file_get_basename(changed);
                     w->seen = w->seen || w->name == base;
                     g_free(base);
                   }),
                   &watch);
  std::ofstream(dir / name) << "x";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  GSource* tick = g_timeout_source_new(5);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  while (!watch.seen && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  g_file_monitor_cancel(monitor);
  g_object_unref(monitor);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
  return watch.seen;
}

class ThemeTest : public WindowTest {
 protected:
  fs::path state() const { return root_ / "home" / ".local/state/omarchy/current"; }
  void write_palette(const std::string& text) const {
    fs::create_directories(state() / "theme");
    std::ofstream(state() / "theme" / "colors.toml") << text;
    std::ofstream(state() / "theme.name") << "tokyo-night\n";
  }
};

TEST_F(ThemeTest, WithoutThemeStateAdwaitaStaysStock) {
  EXPECT_EQ(start_theme_follower(), nullptr);
  EXPECT_NE(log_so_far().find("debug ovrin::theme: no Omarchy theme state; using stock Adwaita"), std::string::npos);
}

TEST_F(ThemeTest, PaletteIsAppliedAndABurstOfChangesReappliesOnce) {
  write_palette("background = #1a1b26\n");
  GFileMonitor* monitor = start_theme_follower();
  ASSERT_NE(monitor, nullptr);
  EXPECT_NE(log_so_far().find("info ovrin::theme: applying Omarchy theme colours mode=Dark"), std::string::npos);
  EXPECT_EQ(adw_style_manager_get_color_scheme(adw_style_manager_get_default()), ADW_COLOR_SCHEME_FORCE_DARK);

  // A theme switch: ten touches of the theme and its name, each well within 200 ms of
  // the last (the main loop handles them at its own pace afterwards).
  write_palette("background = #fafafa\n");
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 0) {
      fs::last_write_time(state() / "theme", fs::file_time_type::clock::now());
    } else {
      std::ofstream(state() / "theme.name") << "switch " << i << "\n";
    }
    std::this_thread::sleep_for(10ms);
  }
  // Other files in the state directory do not count. The burst reaches the follower at
  // once, as it does on a machine that is not held back.
  ASSERT_TRUE(write_and_wait_for_monitors(state(), "background"));
  ASSERT_TRUE(spin_until([&] { return count(log_so_far(), "applying Omarchy theme colours") == 2; }));
  // Room for a late second re-apply: GIO reports some changes again up to 2 s later.
  spin_for(2500ms);
  const auto log = log_so_far();
  EXPECT_EQ(count(log, "applying Omarchy theme colours"), 2u) << log;
  EXPECT_NE(log.find("applying Omarchy theme colours mode=Light"), std::string::npos);
  EXPECT_EQ(adw_style_manager_get_color_scheme(adw_style_manager_get_default()), ADW_COLOR_SCHEME_FORCE_LIGHT);

  // A theme without a palette returns to the stock look.
  fs::remove(state() / "theme" / "colors.toml");
  std::ofstream(state() / "theme.name") << "none\n";
  ASSERT_TRUE(spin_until([&] { return log_so_far().find("no Omarchy palette; using stock Adwaita") != std::string::npos; }));
  EXPECT_EQ(adw_style_manager_get_color_scheme(adw_style_manager_get_default()), ADW_COLOR_SCHEME_DEFAULT);
  g_object_unref(monitor);
}

}  // namespace
}  // namespace ovrin::ui::testing
