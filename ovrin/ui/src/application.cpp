/*
 * Runs the GTK application: a libadwaita application without an id, whose startup sets the default
 * window icon and starts following the desktop theme, and whose activation builds the main window
 * from the parsed command line and hands it to the optional callback.
 */
#include "ovrin-ui/application.hpp"

#include <adwaita.h>

#include "glue.hpp"
#include "ovrin-ui/theme.hpp"
#include "ovrin-ui/window.hpp"

namespace ovrin::ui {

int run_application(Cli cli, std::function<void(const AppPtr&)> on_window) {
  g_set_prgname("ovrin");
  // No application id: every start is its own instance, never handed to a running one.
  GRef<AdwApplication> application(adw_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS));
  // Shared with the startup handler, which fills it; the monitor it holds keeps the theme follower
  // running until the holder is dropped.
  auto theme_monitor = std::make_shared<GRef<GFileMonitor>>();
  on<void(GApplication*)>(application.get(), "startup", [theme_monitor](GApplication*) {
    gtk_window_set_default_icon_name("ovrin");
    *theme_monitor = GRef<GFileMonitor>(start_theme_follower());
  });
  on<void(GApplication*)>(application.get(), "activate",
                          [cli = std::move(cli), on_window = std::move(on_window)](GApplication* app) {
                            auto window = build_main_window(ADW_APPLICATION(app), cli);
                            if (on_window) on_window(window);
                          });
  // A zero argc and null argv: the options are already parsed into `cli`, so GApplication sees
  // none.
  return g_application_run(G_APPLICATION(application.get()), 0, nullptr);
}

}  // namespace ovrin::ui
