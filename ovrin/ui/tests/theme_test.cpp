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
  // Other files in the state directory do not count.
  std::ofstream(state() / "background") << "x";
  ASSERT_TRUE(spin_until([&] { return count(log_so_far(), "applying Omarchy theme colours") == 2; }));
  spin_for(600ms);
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
