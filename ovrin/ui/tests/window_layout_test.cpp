// What the window looks like on a real display: the overlays' stacking, checked on
// screenshots, and the header bar's icons found in the display's icon theme.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "display_env.hpp"
#include "icon_choice.hpp"
#include "transfers_panel.hpp"
#include "window_fixture.hpp"
#include "x11_window.hpp"

namespace ovrin::ui::testing {
namespace {

using namespace std::chrono_literals;

std::vector<GtkWidget*> children(GtkWidget* parent) {
  std::vector<GtkWidget*> out;
  for (auto* c = gtk_widget_get_first_child(parent); c != nullptr; c = gtk_widget_get_next_sibling(c)) out.push_back(c);
  return out;
}

GtkWidget* find_toggle(GtkWidget* root, std::string_view tooltip) {
  for (auto* child : children(root)) {
    const char* text = gtk_widget_get_tooltip_text(child);
    if (GTK_IS_TOGGLE_BUTTON(child) && text != nullptr && tooltip == text) return child;
    if (auto* found = find_toggle(child, tooltip)) return found;
  }
  return nullptr;
}

// One byte per pixel of a screen area: its brightest channel.
using Shot = std::vector<std::uint8_t>;

class WindowLayoutTest : public WindowTest {
 protected:
  // The widget's area in the X window's coordinates.
  graphene_rect_t area_of(GtkWidget* widget) const {
    graphene_rect_t bounds{};
    EXPECT_TRUE(gtk_widget_compute_bounds(widget, app_->window, &bounds));
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(app_->window), &sx, &sy);
    graphene_rect_offset(&bounds, static_cast<float>(sx), static_cast<float>(sy));
    return bounds;
  }

  Shot shot(const graphene_rect_t& area) const {
    const int w = static_cast<int>(area.size.width), h = static_cast<int>(area.size.height);
    const auto geometry = std::to_string(w) + "x" + std::to_string(h) + "+" +
                          std::to_string(static_cast<int>(area.origin.x)) + "+" +
                          std::to_string(static_cast<int>(area.origin.y));
    const auto rgb =
        run_tool({"import", "-window", x11_window_id(app_->window), "-crop", geometry, "-depth", "8", "rgb:-"});
    Shot out(rgb.size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(std::max({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]}));
    }
    return out;
  }

  AppPtr app_;
};

// The share of the text's pixels in `before` (the brightest ones) that are as bright in
// `after`: all of them when nothing was drawn over the text.
double text_kept(const Shot& before, const Shot& after) {
  const auto brightest = *std::max_element(before.begin(), before.end());
  const auto bright = static_cast<std::uint8_t>(brightest * 4 / 5);
  std::size_t text = 0, kept = 0;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i] < bright) continue;
    ++text;
    if (after[i] >= bright) ++kept;
  }
  return text == 0 ? 0.0 : static_cast<double>(kept) / static_cast<double>(text);
}

TEST_F(WindowLayoutTest, ARunningPasteLiesUnderTheStatusAndTheHint) {
  app_ = open_window();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(app_->window); }));
  // Later overlays are drawn over earlier ones.
  auto* overlay = gtk_widget_get_parent(app_->picture);
  EXPECT_EQ(children(overlay), (std::vector<GtkWidget*>{app_->picture, app_->stats_label, app_->transfers->box,
                                                        app_->status_label, app_->hint_label, app_->header_revealer}));

  auto* hint = app_->hint_label;
  gtk_label_set_text(GTK_LABEL(hint), "Shortcuts released — click the screen to capture again");
  gtk_widget_set_visible(hint, TRUE);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(hint) && gtk_widget_get_width(hint) > 0; }));
  const auto hint_area = area_of(hint);
  Shot before;
  // The first paint can come late on a loaded machine: look until the text shows.
  ASSERT_TRUE(spin_until([&] {
    before = shot(hint_area);
    return *std::max_element(before.begin(), before.end()) > 200;
  }));

  auto tab = std::make_shared<Tab>("one", net::TcpAddress{"127.0.0.1:1"});
  show_transfer_report(app_->transfers, tab, 1, 1,
                       clipboard::TransferProgress{std::uint64_t{10} << 20, "text", clipboard::transfer_state::Running{},
                                                   std::uint64_t{5} << 20, 0.0});
  ASSERT_EQ(app_->transfers->rows.size(), 1u);
  auto* row = app_->transfers->rows.begin()->second->row_box;
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(row) && gtk_widget_get_height(row) > 0; }));
  graphene_rect_t row_area = area_of(row);
  ASSERT_TRUE(graphene_rect_intersection(&row_area, &hint_area, nullptr)) << "the row and the hint share the bottom";

  // The row's progress bar shows once the window has painted it.
  Shot row_shot;
  ASSERT_TRUE(spin_until([&] {
    row_shot = shot(row_area);
    return *std::max_element(row_shot.begin(), row_shot.end()) > 200;
  }));
  const auto after = shot(hint_area);
  EXPECT_GT(text_kept(before, after), 0.95) << "the hint's text is covered";
}

TEST_F(WindowLayoutTest, StatisticsToggleShowsAnIconTheThemeHas) {
  auto* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
  app_ = open_window();
  auto* toggle = find_toggle(app_->window, "Show stats");
  ASSERT_NE(toggle, nullptr);
  const std::string shown = gtk_button_get_icon_name(GTK_BUTTON(toggle));
  EXPECT_TRUE(gtk_icon_theme_has_icon(theme, shown.c_str())) << shown;

  // A theme that has the toggle's own icon keeps it.
  const auto dir = root_ / "icons";
  std::filesystem::create_directories(dir / "hicolor" / "scalable" / "apps");
  std::ofstream(dir / "hicolor" / "scalable" / "apps" / "utilities-system-monitor-symbolic.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>)";
  gchar** saved = gtk_icon_theme_get_search_path(theme);
  gtk_icon_theme_add_search_path(theme, dir.c_str());
  const char* const names[] = {"utilities-system-monitor-symbolic", "dialog-information-symbolic"};
  EXPECT_STREQ(icon_in_theme(gdk_display_get_default(), names), "utilities-system-monitor-symbolic");
  auto second = open_window();
  EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(find_toggle(second->window, "Show stats"))),
               "utilities-system-monitor-symbolic");
  gtk_icon_theme_set_search_path(theme, saved);
  g_strfreev(saved);
}

}  // namespace
}  // namespace ovrin::ui::testing
