// Keys for the active tab while the picture has the keyboard, the release hotkey that
// hands it back, and the compositor's system shortcuts held off meanwhile.

#include "glue.hpp"
#include "log_targets.hpp"
#include "ovrin-ui/tab_session.hpp"
#include "ovrin-ui/tabs.hpp"
#include "ovrin-ui/window.hpp"
#include "seams.hpp"

namespace ovrin::ui {
namespace {

using proto::ClientMsg;

// Control, Alt, the mouse buttons, Super, Hyper and Meta: the key's symbol as if Shift and
// Caps Lock were up.
constexpr guint translate_state_mask = 0x1C001F0C;
constexpr guint match_state_mask = 0x1C001F0F;
constexpr const char* released_hint = "Shortcuts released — click the screen to capture again";

// XKB keycodes are evdev codes plus 8.
std::uint32_t evdev_code(guint hardware_keycode) { return hardware_keycode < 8 ? 0 : hardware_keycode - 8; }

// The keycode is translated with only the translate_state_mask bits of state, in the event's
// layout. This lets the release hotkey match by symbol with Shift and Caps Lock ignored. A match
// consumes the key and hands the keyboard back; any other key goes to the active tab.
bool on_key_pressed(const AppPtr& app, GtkEventControllerKey* controller, guint keyval, guint keycode,
                    GdkModifierType state) {
  auto* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(controller));
  guint layout = 0;
  // The layout is read only from real key events. Otherwise layout 0 is used.
  if (event != nullptr && (gdk_event_get_event_type(event) == GDK_KEY_PRESS ||
                           gdk_event_get_event_type(event) == GDK_KEY_RELEASE)) {
    layout = gdk_key_event_get_layout(event);
  }
  guint translated = 0;
  const bool found = gdk_display_translate_key(gtk_widget_get_display(app->picture), keycode,
                                               static_cast<GdkModifierType>(state & translate_state_mask),
                                               static_cast<int>(layout), &translated, nullptr, nullptr, nullptr) != FALSE;
  if (match_release_hotkey(app->release_hotkey, keyval, state & match_state_mask, found, translated, app->tap,
                           std::chrono::steady_clock::now())) {
    release_pressed_keys(*app);
    app->shortcuts_released = true;
    // Taking focus off the picture fires the focus controller's leave, which releases keys and
    // restores the system shortcuts.
    gtk_root_set_focus(GTK_ROOT(app->window), nullptr);
    show_hint(app, released_hint);
    return true;
  }
  const auto code = evdev_code(keycode);
  // Which keys are typed stays out of the log: they may be a password.
  log_window.debug("key pressed");
  // A held key repeats key-pressed with the same code; only the first is sent. TRUE is still
  // returned so GTK does not act on the repeat.
  if (!app->pressed_keys.insert(code).second) return true;  // an autorepeat
  send_to_active_tab(*app, net::UiCommand::Send{ClientMsg::Key{code, true}});
  return true;
}

void on_key_released(App& app, guint keycode) {
  const auto code = evdev_code(keycode);
  log_window.debug("key released");
  // Only codes recorded as pressed are released, so a release whose press was not sent (such as
  // the hotkey's) is not forwarded.
  if (app.pressed_keys.erase(code) != 0) send_to_active_tab(app, net::UiCommand::Send{ClientMsg::Key{code, false}});
}

void on_video_focus_enter(const AppPtr& app) {
  log_window.debug("video focused");
  app->video_focused = true;
  seam::update_shortcut_inhibit(*app);
  // The lock state is sent to the active tab each time the picture regains focus.
  if (app->active_tab) send_lock_state(*app, *app->active_tab);
}

void on_video_focus_leave(App& app) {
  log_window.debug("video unfocused");
  app.video_focused = false;
  // Keys still held are released before shortcut inhibition is re-evaluated, now with
  // video_focused false.
  release_pressed_keys(app);
  seam::update_shortcut_inhibit(app);
}

}  // namespace

void attach_keyboard_controllers(const AppPtr& app) {
  // The handlers hold only a weak pointer, so their closures do not keep App alive. Once App is
  // gone, key-pressed returns FALSE.
  const std::weak_ptr<App> weak = app;
  auto* keys = gtk_event_controller_key_new();
  // In the capture phase this controller sees key events before widgets below the picture do.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  on<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed",
      [weak](GtkEventControllerKey* controller, guint keyval, guint keycode, GdkModifierType state) -> gboolean {
        auto a = weak.lock();
        return a && on_key_pressed(a, controller, keyval, keycode, state) ? TRUE : FALSE;
      });
  on<void(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-released", [weak](GtkEventControllerKey*, guint, guint keycode, GdkModifierType) {
        if (auto a = weak.lock()) on_key_released(*a, keycode);
      });
  gtk_widget_add_controller(app->picture, keys);

  auto* focus = gtk_event_controller_focus_new();
  on<void(GtkEventControllerFocus*)>(focus, "enter", [weak](GtkEventControllerFocus*) {
    if (auto a = weak.lock()) on_video_focus_enter(a);
  });
  on<void(GtkEventControllerFocus*)>(focus, "leave", [weak](GtkEventControllerFocus*) {
    if (auto a = weak.lock()) on_video_focus_leave(*a);
  });
  gtk_widget_add_controller(app->picture, focus);
}

namespace seam {

void update_shortcut_inhibit(App& app) {
  auto* surface = gtk_native_get_surface(GTK_NATIVE(app.window));
  // Works only on a toplevel surface; without one, nothing changes, not even shortcuts_inhibited.
  if (surface == nullptr || !GDK_IS_TOPLEVEL(surface)) return;
  const bool wanted = app.video_focused && app.active_tab && app.active_tab->connected;
  // shortcuts_inhibited records the last request, so inhibit and restore are called only when the
  // wanted state flips.
  const bool before = std::exchange(app.shortcuts_inhibited, wanted);
  if (wanted && !before) {
    log_window.debug("inhibiting system shortcuts");
    gdk_toplevel_inhibit_system_shortcuts(GDK_TOPLEVEL(surface), nullptr);
    // The capture hint is shown at most once per App, the first time shortcuts are inhibited.
    if (app.capture_hint && !std::exchange(app.capture_hint_shown, true)) {
      show_hint(app.shared_from_this(), *app.capture_hint);
    }
  } else if (!wanted && before) {
    log_window.debug("restoring system shortcuts");
    gdk_toplevel_restore_system_shortcuts(GDK_TOPLEVEL(surface));
  }
}

}  // namespace seam
}  // namespace ovrin::ui
