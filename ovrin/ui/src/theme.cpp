#include "ovrin-ui/theme.hpp"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <ovrin-utf8/utf8.hpp>

#include "css.hpp"
#include "log_targets.hpp"
#include "ovrin-ui/palette.hpp"

namespace ovrin::ui {
namespace {

namespace fs = std::filesystem;

#if ADW_CHECK_VERSION(1, 6, 0)
constexpr SheetDialect sheet_dialect = SheetDialect::Variables;
#else
constexpr SheetDialect sheet_dialect = SheetDialect::NamedColours;
#endif

// What the directory monitor's handler holds: the theme directory, the provider and the
// pending re-apply.
struct Follower {
  fs::path theme_dir;
  GtkCssProvider* provider = nullptr;
  guint pending = 0;

  ~Follower() {
    if (pending != 0) g_source_remove(pending);
    g_object_unref(provider);
  }
};

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto content = std::move(text).str();
  if (!ovrin::utf8::is_valid(content)) return std::nullopt;
  return content;
}

void apply_theme(GtkCssProvider* provider, const fs::path& theme_dir) {
  auto* manager = adw_style_manager_get_default();
  const auto text = read_text(theme_dir / "colors.toml");
  std::error_code ec;
  const bool light_marker = fs::exists(theme_dir / "light.mode", ec);
  const auto palette = text ? resolve_palette(parse_palette(*text), light_marker) : std::nullopt;
  if (!palette) {
    log_theme.info("no Omarchy palette; using stock Adwaita");
    adw_style_manager_set_color_scheme(manager, ADW_COLOR_SCHEME_DEFAULT);
    load_css(provider, "");
    return;
  }
  const bool light = palette->mode == ThemeMode::Light;
  log_theme.info("applying Omarchy theme colours", ovrin::log::kv("mode", light ? "Light" : "Dark"));
  adw_style_manager_set_color_scheme(manager, light ? ADW_COLOR_SCHEME_FORCE_LIGHT : ADW_COLOR_SCHEME_FORCE_DARK);
  load_css(provider, theme_stylesheet(*palette, sheet_dialect));
}

gboolean reapply(gpointer data) {
  auto* follower = static_cast<Follower*>(data);
  follower->pending = 0;
  apply_theme(follower->provider, follower->theme_dir);
  return G_SOURCE_REMOVE;
}

void on_theme_dir_changed(GFileMonitor*, GFile* file, GFile*, GFileMonitorEvent event, gpointer data) {
  // The hint only repeats a change already reported; for a changed link or directory GIO
  // makes one up 2 s later, which would apply the theme a second time.
  if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT) return;
  auto* follower = static_cast<Follower*>(data);
  char* base = g_file_get_basename(file);
  const std::string name = base != nullptr ? base : "";
  g_free(base);
  if (name != "theme" && name != "theme.name") return;
  // A theme switch replaces the link and rewrites the name: apply once it has settled.
  if (follower->pending != 0) g_source_remove(follower->pending);
  follower->pending = g_timeout_add(200, reapply, follower);
}

}  // namespace

GFileMonitor* start_theme_follower() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return nullptr;
  const fs::path state_dir = fs::path(home) / ".local/state/omarchy/current";
  std::error_code ec;
  if (!fs::is_directory(state_dir, ec)) {
    log_theme.debug("no Omarchy theme state; using stock Adwaita");
    return nullptr;
  }
  auto* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;

  auto follower = std::make_unique<Follower>();
  follower->theme_dir = state_dir / "theme";
  follower->provider = gtk_css_provider_new();
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(follower->provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  apply_theme(follower->provider, follower->theme_dir);

  GFile* dir = g_file_new_for_path(state_dir.c_str());
  GError* error = nullptr;
  GFileMonitor* monitor = g_file_monitor_directory(dir, G_FILE_MONITOR_NONE, nullptr, &error);
  g_object_unref(dir);
  if (monitor == nullptr) {
    log_theme.warn("cannot watch Omarchy theme directory", ovrin::log::kv("error", std::string(error->message)));
    g_error_free(error);
    return nullptr;
  }
  // Every change is reported as it happens: GIO would hold back a repeated change of one
  // file for 800 ms, past the settle time, and the theme would be applied twice.
  g_file_monitor_set_rate_limit(monitor, 0);
  g_signal_connect_data(
      monitor, "changed", G_CALLBACK(on_theme_dir_changed), follower.release(),
      [](gpointer data, GClosure*) { delete static_cast<Follower*>(data); }, GConnectFlags{});
  return monitor;
}

}  // namespace ovrin::ui
