/*
 * Builds the machine strip and carries out the tab actions it offers: open, show, close, forget,
 * reorder and connect from the address bar. The strip lists the config's saved machines, then open
 * tabs not among them, and is rebuilt from scratch after every change. Widget handlers hold only a
 * weak App pointer and defer their work with at_idle, so the rebuild that work triggers does not
 * remove an entry while its own handler is running. Switching and closing keep the active tab, the
 * saved config (shown tab, open list, machine order) and the clipboard offer in step.
 */
#include "ovrin-ui/tabs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "glue.hpp"
#include "log_targets.hpp"
#include "ovrin-ui/tab_session.hpp"
#include "ovrin-ui/window.hpp"
#include "seams.hpp"

namespace ovrin::ui {
namespace {

// Removes every child, since the strip is always rebuilt in full.
void remove_children(GtkWidget* box) {
  while (auto* child = gtk_widget_get_first_child(box)) gtk_box_remove(GTK_BOX(box), child);
}

const char* status_tooltip(const Tab* tab) { return tab != nullptr && tab->connected ? "Connected" : "Not connected"; }

// One entry of the strip for machine `name`.
GtkWidget* strip_entry(const AppPtr& app, const std::string& name) {
  // `name` may be a saved machine with no open tab. Such an entry gets a dim label, a close icon
  // and a "Forget" action instead of "Disconnect".
  const TabPtr tab = find_tab(*app, name);
  auto* entry = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(entry, "machine-tab");
  if (tab && tab == app->active_tab) gtk_widget_add_css_class(entry, "active");

  auto* label = gtk_label_new(name.c_str());
  gtk_widget_add_css_class(label, "tab-label");
  if (!tab) gtk_widget_add_css_class(label, "dim-label");

  auto* dot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(dot, "status-dot");
  if (tab && tab->connected) gtk_widget_add_css_class(dot, "connected");
  gtk_widget_set_halign(dot, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(dot, GTK_ALIGN_CENTER);
  auto* stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack), dot, "status");
  gtk_stack_add_named(GTK_STACK(stack), gtk_image_new_from_icon_name(tab ? "media-playback-stop-symbolic"
                                                                         : "window-close-symbolic"),
                      "action");
  gtk_stack_set_visible_child_name(GTK_STACK(stack), "status");

  auto* action = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(action), stack);
  gtk_widget_add_css_class(action, "tab-action");
  gtk_widget_set_valign(action, GTK_ALIGN_CENTER);
  gtk_widget_set_focusable(action, FALSE);
  gtk_widget_set_tooltip_text(action, status_tooltip(tab.get()));
  gtk_box_append(GTK_BOX(entry), label);
  gtk_box_append(GTK_BOX(entry), action);

  // Both values are fixed when the entry is built. The handlers capture them by value because they
  // run after this function has returned.
  const bool has_tab = tab != nullptr;
  const std::string tooltip = status_tooltip(tab.get());
  auto* hover = gtk_event_controller_motion_new();
  on<void(GtkEventControllerMotion*, double, double)>(
      hover, "enter", [action, stack, has_tab](GtkEventControllerMotion*, double, double) {
        gtk_stack_set_visible_child_name(GTK_STACK(stack), "action");
        gtk_widget_set_tooltip_text(action, has_tab ? "Disconnect" : "Forget");
      });
  on<void(GtkEventControllerMotion*)>(hover, "leave", [action, stack, tooltip](GtkEventControllerMotion*) {
    gtk_stack_set_visible_child_name(GTK_STACK(stack), "status");
    gtk_widget_set_tooltip_text(action, tooltip.c_str());
  });
  gtk_widget_add_controller(action, hover);

  const std::weak_ptr<App> weak = app;
  auto* click = gtk_gesture_click_new();
  // Only the primary button opens or shows the machine.
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 1);
  on<void(GtkGestureClick*, int, double, double)>(click, "released", [weak, name](GtkGestureClick*, int, double,
                                                                                   double) {
    at_idle([weak, name] {
      if (auto a = weak.lock()) open_or_show_machine(a, name);
    });
  });
  gtk_widget_add_controller(entry, GTK_EVENT_CONTROLLER(click));
  on<void(GtkButton*)>(action, "clicked", [weak, name, has_tab](GtkButton*) {
    at_idle([weak, name, has_tab] {
      auto a = weak.lock();
      if (!a) return;
      if (has_tab) {
        close_tab(a, name);
      } else {
        forget_machine_tab(a, name);
      }
    });
  });

  auto* drag = gtk_drag_source_new();
  gtk_drag_source_set_actions(drag, GDK_ACTION_MOVE);
  // Running in the capture phase lets the drag source see presses that begin on the label or the
  // action button.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drag), GTK_PHASE_CAPTURE);
  on<GdkContentProvider*(GtkDragSource*, double, double)>(
      drag, "prepare", [entry, name](GtkDragSource* source, double x, double y) -> GdkContentProvider* {
        GdkPaintable* icon = gtk_widget_paintable_new(entry);
        gtk_drag_source_set_icon(source, icon, static_cast<int>(x), static_cast<int>(y));
        g_object_unref(icon);
        return gdk_content_provider_new_typed(G_TYPE_STRING, name.c_str());
      });
  gtk_widget_add_controller(entry, GTK_EVENT_CONTROLLER(drag));

  auto* drop = gtk_drop_target_new(G_TYPE_STRING, GDK_ACTION_MOVE);
  on<gboolean(GtkDropTarget*, const GValue*, double, double)>(
      drop, "drop", [weak, name, entry](GtkDropTarget*, const GValue* value, double x, double) -> gboolean {
        const char* dragged = g_value_get_string(value);
        if (dragged == nullptr) return FALSE;
        // A drop on the right half of the target puts the dragged machine after it. On a
        // 120-pixel-wide entry, x = 70 means after and x = 50 means before.
        const bool after = x > gtk_widget_get_width(entry) / 2.0;
        at_idle([weak, moved = std::string(dragged), name, after] {
          if (auto a = weak.lock()) reorder_machines(a, moved, name, after);
        });
        return TRUE;
      });
  gtk_widget_add_controller(entry, GTK_EVENT_CONTROLLER(drop));
  return entry;
}

// Focus goes to the picture when a tab is active, else to `fallback`, else to nothing.
void focus_picture_or(App& app, GtkWidget* fallback) {
  if (app.active_tab) {
    gtk_widget_grab_focus(app.picture);
  } else if (fallback != nullptr) {
    gtk_widget_grab_focus(fallback);
  } else {
    gtk_root_set_focus(GTK_ROOT(app.window), nullptr);
  }
}

void show_no_tab(const AppPtr& app) {
  // Keys are released while the old tab is still active, since release_pressed_keys sends the
  // key-ups to the active tab.
  release_pressed_keys(*app);
  app->active_tab.reset();
  gtk_window_set_title(GTK_WINDOW(app->window), "Ovrin");
  gtk_label_set_text(GTK_LABEL(app->status_label), "Not connected");
  gtk_widget_set_visible(app->status_label, TRUE);
  gtk_label_set_text(GTK_LABEL(app->stats_label), "");
  seam::clear_picture(*app);
  gtk_widget_set_cursor(app->picture, nullptr);
  rebuild_tab_strip(app);
  seam::update_shortcut_inhibit(*app);
}

}  // namespace

std::string target_name(const net::ConnectTarget& target) {
  if (const auto* tcp = std::get_if<net::TcpAddress>(&target)) return tcp->address;
  return std::get<transport::SshTarget>(target).destination;
}

std::vector<std::string> strip_machine_names(App& app) {
  // Saved machines keep their config order. Open tabs the config does not know about follow in tab
  // order, each name listed once.
  auto names = app.config.load().machines;
  for (const auto& tab : app.tabs) {
    if (std::find(names.begin(), names.end(), tab->name) == names.end()) names.push_back(tab->name);
  }
  return names;
}

void rebuild_tab_strip(const AppPtr& app) {
  remove_children(app->tab_box);
  for (const auto& name : strip_machine_names(*app)) gtk_box_append(GTK_BOX(app->tab_box), strip_entry(app, name));
  const bool any = gtk_widget_get_first_child(app->tab_box) != nullptr;
  gtk_widget_set_visible(app->tab_scroller, any);
  // An empty strip brings up the address bar so a machine can still be entered.
  if (!any) set_address_bar_shown(*app, true);
}

void open_or_show_machine(const AppPtr& app, const std::string& name) {
  if (auto tab = find_tab(*app, name)) {
    // A tab stopped after too many reconnects restarts with its attempt counter back at zero.
    if (tab->stopped) {
      tab->reconnect_attempt = 0;
      tab->stopped = false;
      start_tab_session(app, tab);
    }
    switch_to_tab(app, tab);
    return;
  }
  open_new_tab(app, ssh_target_for_machine(app->options, name));
}

net::ConnectTarget ssh_target_for_machine(const WindowOptions& options, std::string_view name) {
  transport::SshTarget target;
  // The destination is trimmed, so padded names from the config or the address bar resolve to the
  // same tab name.
  target.destination = std::string(trim_space(name));
  target.server = options.server_bin;
  // Server arguments are chosen in this order: an explicit output, then headless, then "--output
  // auto".
  if (options.output) {
    target.server_args = {"--output", *options.output};
  } else if (options.headless) {
    target.server_args = {"--headless"};
  } else {
    target.server_args = {"--output", "auto"};
  }
  return target;
}

void open_new_tab(const AppPtr& app, net::ConnectTarget target) {
  auto name = target_name(target);
  auto tab = std::make_shared<Tab>(std::move(name), std::move(target));
  app->tabs.push_back(tab);
  start_tab_session(app, tab);
  switch_to_tab(app, tab);
}

void connect_from_address_bar(const AppPtr& app) {
  // Blank input is ignored and leaves the entry untouched. Otherwise an existing tab of that name
  // is shown rather than opening a second one.
  const std::string text(trim_space(gtk_editable_get_text(GTK_EDITABLE(app->address_entry))));
  if (text.empty()) return;
  gtk_editable_set_text(GTK_EDITABLE(app->address_entry), "");
  if (auto tab = find_tab(*app, text)) {
    switch_to_tab(app, tab);
  } else {
    open_new_tab(app, ssh_target_for_machine(app->options, text));
  }
  set_address_bar_shown(*app, false);
  if (app->active_tab) gtk_widget_grab_focus(app->picture);
}

void cancel_address_entry(const AppPtr& app) {
  gtk_editable_set_text(GTK_EDITABLE(app->address_entry), "");
  set_address_bar_shown(*app, false);
  const bool revealed = gtk_revealer_get_reveal_child(GTK_REVEALER(app->address_revealer));
  // If the revealer is still showing the bar after the hide request, focus stays in the entry.
  // Otherwise it goes to the picture or to nothing.
  focus_picture_or(*app, revealed ? app->address_entry : nullptr);
}

void switch_to_tab(const AppPtr& app, const TabPtr& tab) {
  // These steps run only when the active tab changes: held keys are released to the old tab, lock
  // states go to the new one, the local clipboard offer moves from the old tab to the new one, and
  // an SSH tab is saved as the one to show next time.
  if (app->active_tab != tab) {
    release_pressed_keys(*app);
    const TabPtr previous = std::exchange(app->active_tab, tab);
    send_lock_state(*app, *tab);
    if (!app->options.no_clipboard) {
      withdraw_local_offer(previous.get(), false);
      seam::republish_remote_clipboard(*app);
    }
    if (tab->is_ssh()) {
      auto config = app->config.load();
      config.shown = tab->name;
      save_config_logged(*app, config);
    }
  }
  // The rest runs even for the tab already active, refreshing title, labels, picture, cursor and
  // strip from the tab's stored state.
  gtk_window_set_title(GTK_WINDOW(app->window), fmt::format("{} — Ovrin", tab->name).c_str());
  gtk_label_set_text(GTK_LABEL(app->status_label), tab->status.c_str());
  gtk_widget_set_visible(app->status_label, !tab->status.empty());
  gtk_label_set_text(GTK_LABEL(app->stats_label), tab->stats.c_str());
  if (tab->texture) {
    seam::show_tab_picture(*app, *tab);
  } else {
    seam::clear_picture(*app);
  }
  gtk_widget_set_cursor(app->picture, tab->cursor.get());
  seam::report_view_size(*app);
  seam::update_output_zoom(*app);
  rebuild_tab_strip(app);
  seam::update_shortcut_inhibit(*app);
}

void close_tab(const AppPtr& app, const std::string& name) {
  const TabPtr tab = find_tab(*app, name);
  if (!tab) return;
  const bool active = tab == app->active_tab;
  if (active) release_pressed_keys(*app);
  // Bumping the generation stops this tab's polls and any pending reconnect before the attempt is
  // dropped.
  ++tab->generation;
  drop_tab_attempt(*tab);
  seam::clear_tab_transfer_rows(*app, tab->transfer_tab_id);
  tab->texture = {};
  if (tab->is_ssh()) {
    auto config = app->config.load();
    set_machine_open(config, name, false);
    save_config_logged(*app, config);
  }
  // Names are taken before the tab is erased, so the closed tab's own position can still be found
  // in the list.
  const auto names = strip_machine_names(*app);
  std::erase(app->tabs, tab);
  if (!active) {
    rebuild_tab_strip(app);
    return;
  }
  // The nearest open tab to the right in strip order, else the nearest to the left.
  const auto at = static_cast<std::ptrdiff_t>(std::find(names.begin(), names.end(), name) - names.begin());
  // Builds the candidates to the right of the closed tab, then those to the left going outwards.
  // With names [a, b, c, d], closing b gives [c, d, a]. The min keeps the start in range when the
  // closed tab is last.
  std::vector<std::string> order(names.begin() + std::min<std::ptrdiff_t>(at + 1, std::ssize(names)), names.end());
  order.insert(order.end(), std::make_reverse_iterator(names.begin() + at), names.rend());
  for (const auto& candidate : order) {
    if (auto next = find_tab(*app, candidate)) {
      switch_to_tab(app, next);
      return;
    }
  }
  // No open tab is left to show.
  show_no_tab(app);
}

void forget_machine_tab(const AppPtr& app, const std::string& name) {
  auto config = app->config.load();
  forget_machine(config, name);
  save_config_logged(*app, config);
  rebuild_tab_strip(app);
}

void reorder_machines(const AppPtr& app, const std::string& dragged, const std::string& target, bool after) {
  auto config = app->config.load();
  // When reorder_machine reports no change, nothing is saved or rebuilt.
  if (!reorder_machine(config.machines, dragged, target, after)) return;
  save_config_logged(*app, config);
  rebuild_tab_strip(app);
}

void remember_tab_machine(const AppPtr& app, Tab& tab) {
  // Only SSH tabs are remembered, and each tab only once.
  if (!tab.is_ssh() || tab.remembered) return;
  tab.remembered = true;
  auto config = app->config.load();
  remember_machine(config, tab.name);
  set_machine_open(config, tab.name, true);
  save_config_logged(*app, config);
  rebuild_tab_strip(app);
}

void save_config_logged(App& app, const Config& config) {
  // A failed save is only logged. The in-memory state has already changed.
  if (auto saved = app.config.save(config); !saved) {
    log_window.warn("cannot save config", ovrin::log::kv("path", app.config.path().string()),
                    ovrin::log::kv("error", saved.error()));
  }
}

void send_lock_state(const App& app, const Tab& tab) {
  auto* display = gtk_widget_get_display(app.window);
  auto* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  auto* keyboard = seat != nullptr ? gdk_seat_get_keyboard(seat) : nullptr;
  // Without a keyboard device, no lock state is sent.
  if (keyboard == nullptr) return;
  send_to_tab(tab, net::UiCommand::Send{proto::ClientMsg::Locks{gdk_device_get_caps_lock_state(keyboard) != FALSE,
                                                                 gdk_device_get_num_lock_state(keyboard) != FALSE}});
}

void withdraw_local_offer(const Tab* tab, bool suppress) {
  // The offer is left in place when `suppress` is set or the tab has no command channel.
  if (tab == nullptr || suppress || !tab->commands) return;
  send_to_tab(*tab, net::UiCommand::LocalOfferWithdrawn{});
  send_to_tab(*tab, net::UiCommand::LocalOffer{});
}

}  // namespace ovrin::ui
