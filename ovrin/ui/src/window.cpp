/*
 * Builds the main window and wires its behaviour. build_widgets creates the header bar, which
 * holds the tab strip, the add button, the address revealer and the fullscreen and statistics
 * toggles. It also stacks the picture under the overlay labels, the transfers panel and a header
 * revealer. wire_window and wire_address_bar connect handlers that hold only weak references to
 * the App, which the window's destroy handler owns. In fullscreen the header bar moves into the
 * header revealer. The revealer opens when the pointer reaches the top edge and closes when the
 * pointer moves away or focus moves, but not while the address entry has focus.
 */
#include "ovrin-ui/window.hpp"

#include <fmt/format.h>

#include "css.hpp"
#include "transfers_panel.hpp"
#include "glue.hpp"
#include "icon_choice.hpp"
#include "log_targets.hpp"
#include "ovrin-ui/frame_paintable.hpp"
#include "ovrin-ui/tab_session.hpp"
#include "ovrin-ui/tabs.hpp"
#include "seams.hpp"
#include "start_tabs.hpp"

namespace ovrin::ui {
namespace {

constexpr guint escape_keyval = 65307;

// The statistics toggle's icon, then icons close to it for themes without it (Debian 12's
// Adwaita is one).
constexpr const char* kStatsIcons[] = {"utilities-system-monitor-symbolic", "org.gnome.SystemMonitor-symbolic",
                                       "preferences-system-details-symbolic", "dialog-information-symbolic"};

// A null focus counts as not inside the widget.
bool focus_in(GtkWidget* window, GtkWidget* widget) {
  auto* focus = gtk_root_get_focus(GTK_ROOT(window));
  return focus != nullptr && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

// An unmapped entry never counts as focused, even if the window's focus still points into it.
bool address_entry_focused(const App& app) {
  return gtk_widget_get_mapped(app.address_entry) && focus_in(app.window, app.address_entry);
}

// Used with 8 pixels of slack as the band in which the fullscreen header stays open.
double header_height(const App& app) { return gtk_widget_get_height(app.header_bar); }

void hide_header(const App& app) { gtk_revealer_set_reveal_child(GTK_REVEALER(app.header_revealer), FALSE); }

// The header bar lives in the content box while windowed and in the revealer over the
// picture while fullscreen.
void on_fullscreened(App& app) {
  // The toggle is changed only when it disagrees, since its toggled handler in turn calls
  // fullscreen or unfullscreen on the window.
  const bool fullscreen = gtk_window_is_fullscreen(GTK_WINDOW(app.window));
  auto* toggle = GTK_TOGGLE_BUTTON(app.fullscreen_toggle);
  if (gtk_toggle_button_get_active(toggle) != fullscreen) gtk_toggle_button_set_active(toggle, fullscreen);
  // The extra reference keeps the header bar alive between leaving one parent and joining the
  // other. Without it, gtk_box_remove could drop its last reference. The parent checks make
  // repeated notifications do nothing.
  g_object_ref(app.header_bar);
  if (fullscreen && gtk_widget_get_parent(app.header_bar) == app.content) {
    gtk_box_remove(GTK_BOX(app.content), app.header_bar);
    gtk_revealer_set_child(GTK_REVEALER(app.header_revealer), app.header_bar);
  } else if (!fullscreen && gtk_widget_get_parent(app.header_bar) == app.header_revealer) {
    // The revealer is closed before the bar is moved out, so the next fullscreen starts with the
    // header hidden.
    hide_header(app);
    gtk_revealer_set_child(GTK_REVEALER(app.header_revealer), nullptr);
    gtk_box_prepend(GTK_BOX(app.content), app.header_bar);
  }
  g_object_unref(app.header_bar);
}

void on_overlay_motion(const App& app, double y) {
  if (!gtk_window_is_fullscreen(GTK_WINDOW(app.window))) return;
  auto* revealer = GTK_REVEALER(app.header_revealer);
  // Reveals at the top 2 pixels but hides only past the header height plus 8. With a 46-pixel
  // header, it hides once y exceeds 54, and between those bands the state is kept.
  if (y <= 2.0) {
    gtk_revealer_set_reveal_child(revealer, TRUE);
  } else if (gtk_revealer_get_reveal_child(revealer) && y > header_height(app) + 8.0 &&
             !address_entry_focused(app)) {
    hide_header(app);
  }
}

// When focus moves in fullscreen, the header hides unless the pointer is within the header band.
// If the pointer's position cannot be read, the header hides.
void on_focus_widget_changed(const App& app) {
  if (!gtk_window_is_fullscreen(GTK_WINDOW(app.window)) || address_entry_focused(app)) return;
  auto* surface = gtk_native_get_surface(GTK_NATIVE(app.window));
  auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(app.window));
  auto* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  double x = 0.0, y = 0.0;
  if (surface != nullptr && pointer != nullptr &&
      gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr) && y <= header_height(app) + 8.0) {
    return;
  }
  hide_header(app);
}

void collapse_blank_address_bar(App& app) {
  auto* focus = gtk_root_get_focus(GTK_ROOT(app.window));
  // Focus still inside the address revealer, such as on the connect button, keeps the bar open.
  if (focus != nullptr && (focus == app.address_revealer || gtk_widget_is_ancestor(focus, app.address_revealer))) {
    return;
  }
  // Only blank text, after trimming, collapses the bar. set_address_bar_shown also keeps it open
  // when there are no tabs.
  if (trim_space(gtk_editable_get_text(GTK_EDITABLE(app.address_entry))).empty()) set_address_bar_shown(app, false);
}

void watch_shortcut_inhibit(GtkWidget* window) {
  // The toplevel surface exists only after realize, which is why this runs from the realize
  // handler. The handler only logs the compositor's inhibit state.
  auto* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_TOPLEVEL(surface)) return;
  on<void(GObject*, GParamSpec*)>(surface, "notify::shortcuts-inhibited", [](GObject* toplevel, GParamSpec*) {
    gboolean inhibited = FALSE;
    g_object_get(toplevel, "shortcuts-inhibited", &inhibited, nullptr);
    log_window.info("compositor shortcut inhibit", ovrin::log::kv("inhibited", inhibited != FALSE));
  });
}

GtkWidget* icon_button(const char* icon, const char* tooltip) {
  auto* button = gtk_button_new_from_icon_name(icon);
  if (tooltip != nullptr) gtk_widget_set_tooltip_text(button, tooltip);
  return button;
}

GtkWidget* overlay_label(const char* css, GtkAlign halign, GtkAlign valign) {
  auto* label = gtk_label_new(nullptr);
  gtk_widget_add_css_class(label, css);
  gtk_widget_set_halign(label, halign);
  gtk_widget_set_valign(label, valign);
  return label;
}

// Widgets that App keeps no field for but that the wiring needs.
struct Widgets {
  GtkWidget* connect_button;
  GtkWidget* overlay;
};

Widgets build_widgets(App& app, AdwApplication* application) {
  app.window = adw_application_window_new(GTK_APPLICATION(application));
  gtk_window_set_title(GTK_WINDOW(app.window), "Ovrin");
  gtk_window_set_default_size(GTK_WINDOW(app.window), 1280, 760);

  app.header_bar = adw_header_bar_new();
#if ADW_CHECK_VERSION(1, 4, 0)
  adw_header_bar_set_show_title(ADW_HEADER_BAR(app.header_bar), FALSE);
#else
  // Older libadwaita has no show-title switch, so an empty box stands in as the title widget.
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(app.header_bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
#endif
  // No window buttons on either side. An empty layout says the same, but GTK 4.8 reads
  // past the end of the list it splits it into.
  adw_header_bar_set_decoration_layout(ADW_HEADER_BAR(app.header_bar), ":");

  app.address_entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(app.address_entry), "user@host");
  gtk_editable_set_width_chars(GTK_EDITABLE(app.address_entry), 32);
  auto* connect_button = icon_button("go-next-symbolic", "Connect");
  auto* address_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(address_bar, "linked");
  gtk_box_append(GTK_BOX(address_bar), app.address_entry);
  gtk_box_append(GTK_BOX(address_bar), connect_button);
  app.address_revealer = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(app.address_revealer), GTK_REVEALER_TRANSITION_TYPE_SLIDE_RIGHT);
  gtk_revealer_set_child(GTK_REVEALER(app.address_revealer), address_bar);
  gtk_revealer_set_reveal_child(GTK_REVEALER(app.address_revealer), FALSE);

  app.add_button = icon_button("list-add-symbolic", "Connect to another machine");
  gtk_widget_add_css_class(app.add_button, "flat");
  app.fullscreen_toggle = gtk_toggle_button_new();
  gtk_button_set_icon_name(GTK_BUTTON(app.fullscreen_toggle), "view-fullscreen-symbolic");
  auto* stats_toggle = gtk_toggle_button_new();
  gtk_button_set_icon_name(GTK_BUTTON(stats_toggle), icon_in_theme(gdk_display_get_default(), kStatsIcons));
  gtk_widget_set_tooltip_text(stats_toggle, "Show stats");

  app.tab_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  app.tab_scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(app.tab_scroller), app.tab_box);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(app.tab_scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER);
  // The scroller grows with its tabs and scrolls sideways only once they no longer fit.
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(app.tab_scroller), TRUE);

  adw_header_bar_pack_start(ADW_HEADER_BAR(app.header_bar), app.tab_scroller);
  adw_header_bar_pack_start(ADW_HEADER_BAR(app.header_bar), app.add_button);
  adw_header_bar_pack_start(ADW_HEADER_BAR(app.header_bar), app.address_revealer);
  adw_header_bar_pack_end(ADW_HEADER_BAR(app.header_bar), app.fullscreen_toggle);
  adw_header_bar_pack_end(ADW_HEADER_BAR(app.header_bar), stats_toggle);

  app.stats_label = overlay_label("stats", GTK_ALIGN_START, GTK_ALIGN_START);
  // SYNC_CREATE copies the toggle's inactive state at once, so the stats label starts hidden.
  g_object_bind_property(stats_toggle, "active", app.stats_label, "visible", G_BINDING_SYNC_CREATE);
  app.status_label = overlay_label("status-message", GTK_ALIGN_CENTER, GTK_ALIGN_CENTER);
  gtk_label_set_text(GTK_LABEL(app.status_label), "Not connected");
  gtk_label_set_wrap(GTK_LABEL(app.status_label), TRUE);
  gtk_label_set_justify(GTK_LABEL(app.status_label), GTK_JUSTIFY_CENTER);
  // Overlay labels that cannot be targeted let pointer events through to the picture.
  gtk_widget_set_can_target(app.status_label, FALSE);
  app.hint_label = overlay_label("hint", GTK_ALIGN_CENTER, GTK_ALIGN_END);
  gtk_widget_set_visible(app.hint_label, FALSE);
  gtk_widget_set_can_target(app.hint_label, FALSE);

  app.picture = gtk_picture_new();
  gtk_widget_add_css_class(app.picture, "video");
  gtk_widget_set_hexpand(app.picture, TRUE);
  gtk_widget_set_vexpand(app.picture, TRUE);
  gtk_picture_set_can_shrink(GTK_PICTURE(app.picture), TRUE);
  // The picture must take focus to receive keyboard input.
  gtk_widget_set_focusable(app.picture, TRUE);
  gtk_widget_set_can_focus(app.picture, TRUE);

  // Later overlays are drawn on top: the transfers panel lies under the status and the
  // hint, so a running paste never hides them.
  app.transfers = new_transfers_panel();
  auto* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), app.picture);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), app.stats_label);
  // Added after the stats label and before the status and hint labels, so it is drawn above the
  // stats and under the other two.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), app.transfers->box);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), app.status_label);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), app.hint_label);

  app.content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(app.content), app.header_bar);
  gtk_box_append(GTK_BOX(app.content), overlay);
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(app.window), app.content);

  app.header_revealer = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(app.header_revealer), GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  gtk_widget_set_valign(app.header_revealer, GTK_ALIGN_START);
  // Added last, so the header revealer is drawn over every other overlay. It starts empty, and
  // on_fullscreened gives it the header bar.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), app.header_revealer);
  return {connect_button, overlay};
}

void wire_window(const AppPtr& app, GtkWidget* overlay) {
  const std::weak_ptr<App> weak = app;
  on<void(GObject*, GParamSpec*)>(app->window, "notify::fullscreened", [weak](GObject*, GParamSpec*) {
    if (auto a = weak.lock()) on_fullscreened(*a);
  });
  auto* motion = gtk_event_controller_motion_new();
  on<void(GtkEventControllerMotion*, double, double)>(motion, "motion",
                                                      [weak](GtkEventControllerMotion*, double, double y) {
                                                        if (auto a = weak.lock()) on_overlay_motion(*a, y);
                                                      });
  on<void(GtkEventControllerMotion*)>(motion, "leave", [weak](GtkEventControllerMotion*) {
    // Leaving the overlay hides the header, unless the address entry has focus.
    if (auto a = weak.lock(); a && !address_entry_focused(*a)) hide_header(*a);
  });
  gtk_widget_add_controller(overlay, motion);
  on<void(GObject*, GParamSpec*)>(app->window, "notify::focus-widget", [weak](GObject*, GParamSpec*) {
    if (auto a = weak.lock()) on_focus_widget_changed(*a);
  });
}

void wire_address_bar(const AppPtr& app, GtkWidget* connect_button) {
  const std::weak_ptr<App> weak = app;
  on<void(GtkEntry*)>(app->address_entry, "activate", [weak](GtkEntry*) {
    if (auto a = weak.lock()) connect_from_address_bar(a);
  });
  on<void(GtkButton*)>(connect_button, "clicked", [weak](GtkButton*) {
    if (auto a = weak.lock()) connect_from_address_bar(a);
  });
  // Opening the bar by hand hides the add button and puts the cursor in the entry.
  on<void(GtkButton*)>(app->add_button, "clicked", [weak](GtkButton*) {
    auto a = weak.lock();
    if (!a) return;
    gtk_revealer_set_reveal_child(GTK_REVEALER(a->address_revealer), TRUE);
    gtk_widget_set_visible(a->add_button, FALSE);
    gtk_widget_grab_focus(a->address_entry);
  });
  auto* focus = gtk_event_controller_focus_new();
  on<void(GtkEventControllerFocus*)>(focus, "leave", [weak](GtkEventControllerFocus*) {
    // The check is deferred to idle, so it reads focus after focus has moved to its new widget.
    at_idle([weak] {
      if (auto a = weak.lock()) collapse_blank_address_bar(*a);
    });
  });
  gtk_widget_add_controller(app->address_entry, focus);
  auto* keys = gtk_event_controller_key_new();
  on<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType) -> gboolean {
        // Only Escape is consumed. It returns TRUE even when the App is gone, so the key goes no
        // further.
        if (keyval != escape_keyval) return FALSE;
        if (auto a = weak.lock()) cancel_address_entry(a);
        return TRUE;
      });
  gtk_widget_add_controller(app->address_entry, keys);
}

}  // namespace

std::string window_stylesheet() {
#if ADW_CHECK_VERSION(1, 6, 0)
  // Libadwaita 1.6 and later exposes CSS variables; older versions use named colours.
  constexpr const char* success = "var(--success-color)";
#else
  constexpr const char* success = "@success_color";
#endif
  // In fmt, doubled braces are literal CSS braces, and {0} inserts the success colour in both
  // places.
  return fmt::format(
      ".video {{ background: #000; }}"
      ".status-message {{ color: rgba(255,255,255,0.7); font-size: 1.15em; margin: 24px; }}"
      ".hint {{ background: rgba(0,0,0,0.7); color: #fff; padding: 6px 14px; border-radius: 999px; "
      "margin-bottom: 24px; }}"
      ".stats {{ background: rgba(0,0,0,0.6); color: #fff; padding: 6px; margin: 6px; border-radius: 6px; "
      "font-family: monospace; }}"
      ".transfers {{ margin: 6px; }}"
      ".transfer {{ background: rgba(0,0,0,0.7); color: #fff; padding: 6px 8px; border-radius: 6px; }}"
      ".machine-tab {{ border-radius: 8px; }}"
      ".machine-tab:hover {{ background: alpha(currentColor, 0.07); }}"
      ".machine-tab.active {{ background: alpha(currentColor, 0.14); }}"
      ".machine-tab > .tab-label {{ padding: 5px 2px 5px 12px; font-weight: bold; }}"
      ".machine-tab > button {{ background: none; border: none; outline: none; box-shadow: none; min-height: 0; }}"
      ".machine-tab > button.tab-action {{ padding: 0; min-width: 22px; min-height: 22px; margin-right: 4px; "
      "color: alpha(currentColor, 0.55); -gtk-icon-size: 12px; }}"
      ".machine-tab > button.tab-action:hover {{ color: currentColor; }}"
      ".status-dot {{ min-width: 6px; min-height: 6px; border-radius: 50%; border: 1.5px solid "
      "alpha(currentColor, 0.6); }}"
      ".status-dot.connected {{ background: {0}; border-color: {0}; }}",
      success);
}

AppPtr build_main_window(AdwApplication* application, const Cli& cli) {
  // The App takes config_path() at construction.
  auto app = std::make_shared<App>(config_path());
  app->options = WindowOptions{cli.connect,     cli.server_bin,   cli.release_hotkey,
                               cli.host,        cli.output,       cli.video,
                               cli.no_clipboard, cli.headless,    cli.show_local_pointer};
  const auto widgets = build_widgets(*app, application);
  // The window owns the record until it is destroyed; handlers hold weak references.
  on<void(GtkWidget*)>(app->window, "destroy", [holder = std::make_shared<AppPtr>(app)](GtkWidget*) {
    holder->reset();
  });
  wire_window(app, widgets.overlay);
  seam::attach_picture_controllers(app);
  // Realize is the first point where the window has a surface, which both calls need.
  on<void(GtkWidget*)>(app->window, "realize", [paintable = app->paintable.get()](GtkWidget* window) {
    watch_shortcut_inhibit(window);
    trace_painted_frames(window, paintable);
  });
  wire_address_bar(app, widgets.connect_button);
  rebuild_tab_strip(app);
  on<void(GtkToggleButton*)>(app->fullscreen_toggle, "toggled", [window = app->window](GtkToggleButton* toggle) {
    if (gtk_toggle_button_get_active(toggle)) {
      gtk_window_fullscreen(GTK_WINDOW(window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window));
    }
  });
  if (auto* display = gdk_display_get_default()) {
    GtkCssProvider* provider = gtk_css_provider_new();
    // The display keeps the provider at application priority, so the local reference is dropped at
    // once.
    load_css(provider, window_stylesheet());
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  const std::weak_ptr<App> weak = app;
  // Two sender lists: every connected tab, or only the active tab. Both are empty when the
  // clipboard is disabled.
  seam::watch_display_clipboard(*app, [weak] { return connected_session_senders(weak); },
                                [weak] { return active_session_sender(weak); });
  gtk_window_present(GTK_WINDOW(app->window));
  // Start tabs open only after the window is presented.
  open_start_tabs(app);
  return app;
}

void show_hint(const AppPtr& app, std::string_view text) {
  // Each call bumps the generation, and a timer hides the label only if no newer hint has
  // appeared. For example, hint A is shown at 0 ms (generation 1) and hint B at 1000 ms
  // (generation 2). A's timer fires at 2500 ms, finds 2, and leaves B visible. B's timer hides it
  // at 3500 ms.
  const auto generation = ++app->hint_generation;
  gtk_label_set_text(GTK_LABEL(app->hint_label), std::string(text).c_str());
  gtk_widget_set_visible(app->hint_label, TRUE);
  after(2500, [app, generation] {
    if (app->hint_generation == generation) gtk_widget_set_visible(app->hint_label, FALSE);
  });
}

std::string key_display_name(guint keyval) {
  const char* name = gdk_keyval_name(keyval);
  // An unknown keyval shows as "?", Escape as "Esc", and any other key by its GDK name.
  if (name == nullptr) return "?";
  return std::string_view(name) == "Escape" ? "Esc" : name;
}

void set_address_bar_shown(App& app, bool shown) {
  // The bar hides only while the tab strip has at least one tab. With no tabs, asking to hide
  // still shows it.
  if (!shown && gtk_widget_get_first_child(app.tab_box) != nullptr) {
    gtk_revealer_set_reveal_child(GTK_REVEALER(app.address_revealer), FALSE);
    gtk_widget_set_visible(app.add_button, TRUE);
    // Focus is cleared so a collapsed entry does not keep receiving keys.
    if (address_entry_focused(app)) gtk_root_set_focus(GTK_ROOT(app.window), nullptr);
    return;
  }
  gtk_revealer_set_reveal_child(GTK_REVEALER(app.address_revealer), TRUE);
  gtk_widget_set_visible(app.add_button, FALSE);
}

void set_tab_stats_text(App& app, Tab& tab, std::string text) {
  tab.stats = std::move(text);
  // Every tab keeps its own text, and only the active tab's text reaches the label.
  if (app.active_tab.get() == &tab) gtk_label_set_text(GTK_LABEL(app.stats_label), tab.stats.c_str());
}

std::vector<net::CommandSender> connected_session_senders(const std::weak_ptr<App>& weak) {
  std::vector<net::CommandSender> senders;
  auto app = weak.lock();
  // Empty when the App is gone or clipboard sharing is off. Otherwise, each tab with a command
  // channel contributes one sender.
  if (!app || app->options.no_clipboard) return senders;
  for (const auto& tab : app->tabs) {
    if (tab->commands) senders.push_back(*tab->commands);
  }
  return senders;
}

std::vector<net::CommandSender> active_session_sender(const std::weak_ptr<App>& weak) {
  std::vector<net::CommandSender> senders;
  auto app = weak.lock();
  // Holds at most one sender, and only when the active tab has a command channel.
  if (!app || app->options.no_clipboard || !app->active_tab || !app->active_tab->commands) return senders;
  senders.push_back(*app->active_tab->commands);
  return senders;
}

TabPtr find_tab(const App& app, std::string_view name) {
  for (const auto& tab : app.tabs) {
    // Returns the first tab with that name, or null if none matches.
    if (tab->name == name) return tab;
  }
  return nullptr;
}

}  // namespace ovrin::ui
