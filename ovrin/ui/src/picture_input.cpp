// The picture: frames into the paintable, remote cursors, and the pointer, scroll, zoom
// and view-size commands for the active tab.

#include <cmath>

#include "glue.hpp"
#include "log_targets.hpp"
#include "ovrin-ui/frame_paintable.hpp"
#include "ovrin-ui/picture_fit.hpp"
#include "ovrin-ui/tab_session.hpp"
#include "ovrin-ui/tabs.hpp"
#include "seams.hpp"

namespace ovrin::ui {

// Declared here because attach_picture_controllers below calls them.
void attach_keyboard_controllers(const AppPtr& app);
void start_local_keymap_follower(App& app);

namespace {

using ovrin::log::kv;
using proto::ClientMsg;

// Interval of the poll that follows the picture's size and scale.
constexpr guint view_poll_ms = 100;
// How long a new picture size must stay unchanged before it is reported.
constexpr guint resize_settle_ms = 200;
// Smallest width or height, in device pixels, that report_view_size will request.
constexpr std::uint32_t min_resize_px = 64;

// A NaN on either side counts as different.
bool differs(double a, double b) { return !(a == b); }

double picture_width(const App& app) { return gtk_widget_get_width(app.picture); }
double picture_height(const App& app) { return gtk_widget_get_height(app.picture); }

void send_motion(App& app, double x, double y) {
  const auto& tab = app.active_tab;
  if (!tab) return;
  // Without a mapping (no frame yet, a reconnect, an invalid scale) nothing is sent, so
  // the remote pointer stays where it is.
  const auto point = map_pointer_to_remote(
      x, y, picture_width(app), picture_height(app), device_scale(app),
      RemoteGeometry{tab->stream_width, tab->stream_height, tab->view_width, tab->view_height, tab->remote_scale});
  if (point) send_to_tab(*tab, net::UiCommand::Send{ClientMsg::PointerMotion{point->x, point->y}});
}

// GDK's buttons as Linux input codes (left, middle, right, then the side buttons).
std::uint32_t linux_button(guint button) {
  switch (button) {
    case 1: return 272;
    case 2: return 274;
    case 3: return 273;
    // Higher buttons from 8 up are shifted by 267, so GDK 8 and 9 become 275 and 276; buttons 4 to
    // 7, and 0, fall back to the left button.
    default: return button >= 8 ? button + 267 : 272;
  }
}

// Handles raw events. Mouse buttons pass through linux_button. A touch that emulates the pointer
// acts as the left button: begin is a press, and end or cancel is a release. Other events, and
// touches that do not emulate the pointer, send nothing.
void forward_pointer_button(App& app, GdkEvent* event) {
  std::uint32_t code = 0;
  bool pressed = false;
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      code = linux_button(gdk_button_event_get_button(event));
      pressed = gdk_event_get_event_type(event) == GDK_BUTTON_PRESS;
      break;
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
      if (!gdk_touch_event_get_emulating_pointer(event)) return;
      code = 272;
      pressed = gdk_event_get_event_type(event) == GDK_TOUCH_BEGIN;
      break;
    default:
      return;
  }
  // A press clears the released-shortcuts state and moves keyboard focus back to the picture.
  if (pressed) {
    app.shortcuts_released = false;
    gtk_widget_grab_focus(app.picture);
  }
  send_to_active_tab(app, net::UiCommand::Send{ClientMsg::PointerButton{code, pressed}});
}

// A zero delta sends nothing. Wheel scrolling adds a value of 15 per wheel step and a discrete
// direction of ±1, whatever the delta's size, so a delta of 2 sends value 30 and discrete 1. Other
// units send the raw delta with no value.
void send_axis(App& app, proto::ScrollAxis axis, double delta, GdkScrollUnit unit) {
  if (delta == 0.0) return;
  ClientMsg::PointerAxis msg{axis, delta, std::nullopt, false};
  if (unit == GDK_SCROLL_UNIT_WHEEL) {
    msg.value = 15.0 * delta;
    msg.discrete = delta > 0.0 ? 1 : delta < 0.0 ? -1 : 0;
  }
  send_to_active_tab(app, net::UiCommand::Send{msg});
}

void forward_scroll(App& app, GtkEventControllerScroll* controller, double dx, double dy) {
#if GTK_CHECK_VERSION(4, 8, 0)
  // Before GTK 4.8 the unit cannot be queried, so every scroll is treated as wheel steps.
  const auto unit = gtk_event_controller_scroll_get_unit(controller);
#else
  const auto unit = GDK_SCROLL_UNIT_WHEEL;
#endif
  // Vertical is sent before horizontal; send_axis skips an axis whose delta is zero.
  send_axis(app, proto::ScrollAxis::Vertical, dy, unit);
  send_axis(app, proto::ScrollAxis::Horizontal, dx, unit);
}

// When scrolling ends, a zero-delta message with the final flag set is sent for both axes.
void forward_scroll_end(App& app) {
  for (const auto axis : {proto::ScrollAxis::Vertical, proto::ScrollAxis::Horizontal}) {
    send_to_active_tab(app, net::UiCommand::Send{ClientMsg::PointerAxis{axis, 0.0, std::nullopt, true}});
  }
}

// True when the address entry is mapped and focus is on it or inside it.
bool address_entry_focused(const App& app) {
  auto* focus = gtk_root_get_focus(GTK_ROOT(app.window));
  return gtk_widget_get_mapped(app.address_entry) && focus != nullptr &&
         (focus == app.address_entry || gtk_widget_is_ancestor(focus, app.address_entry));
}

// Entering the picture takes focus only while a tab is active, shortcuts have not been released,
// and the address entry is not being typed in.
void on_pointer_enter(App& app) {
  if (app.active_tab && !app.shortcuts_released && !address_entry_focused(app)) gtk_widget_grab_focus(app.picture);
}

// Leaving resets the released state and drops focus if the picture holds it, so the picture does
// not keep the keyboard after the pointer has gone.
void on_pointer_leave(App& app) {
  app.shortcuts_released = false;
  if (gtk_root_get_focus(GTK_ROOT(app.window)) == app.picture) gtk_root_set_focus(GTK_ROOT(app.window), nullptr);
}

// Keeps the paintable's scale and the output zoom in step, then converts the picture size to even
// device pixels. Only a change of size or scale schedules a report. The report fires only if the
// size is still the same after the settle time, so a window drag that changes size on every poll
// reports just its final size.
void poll_view(const AppPtr& app) {
  const double s = device_scale(*app);
  if (differs(s, frame_paintable_scale(app->paintable.get()))) set_frame_paintable_scale(app->paintable.get(), s);
  seam::update_output_zoom(*app);
  const auto w = even_device_pixels(picture_width(*app), s);
  const auto h = even_device_pixels(picture_height(*app), s);
  // The new scale is stored before the comparison, so each scale change is seen only once.
  const double old_scale = std::exchange(app->device_scale, s);
  if (!differs(old_scale, s) && w == app->picture_width_px && h == app->picture_height_px) return;
  app->picture_width_px = w;
  app->picture_height_px = h;
  // The weak pointer keeps the pending timer from holding the App alive; if the App is gone,
  // nothing is reported.
  after(resize_settle_ms, [weak = std::weak_ptr<App>(app), w, h] {
    auto a = weak.lock();
    if (a && a->picture_width_px == w && a->picture_height_px == h) seam::report_view_size(*a);
  });
}

// Handlers capture a weak pointer so the widget's controllers do not keep the App alive; each
// handler does nothing once the App is gone.
void wire_pointer(const AppPtr& app) {
  const std::weak_ptr<App> weak = app;
  auto* motion = gtk_event_controller_motion_new();
  on<void(GtkEventControllerMotion*, double, double)>(motion, "motion",
                                                      [weak](GtkEventControllerMotion*, double x, double y) {
                                                        if (auto a = weak.lock()) send_motion(*a, x, y);
                                                      });
  on<void(GtkEventControllerMotion*, double, double)>(motion, "enter", [weak](GtkEventControllerMotion*, double, double) {
    if (auto a = weak.lock()) on_pointer_enter(*a);
  });
  on<void(GtkEventControllerMotion*)>(motion, "leave", [weak](GtkEventControllerMotion*) {
    if (auto a = weak.lock()) on_pointer_leave(*a);
  });
  gtk_widget_add_controller(app->picture, motion);

  auto* legacy = gtk_event_controller_legacy_new();
  on<gboolean(GtkEventControllerLegacy*, GdkEvent*)>(legacy, "event",
                                                     [weak](GtkEventControllerLegacy*, GdkEvent* event) -> gboolean {
                                                       if (auto a = weak.lock()) forward_pointer_button(*a, event);
                                                       // Returning FALSE lets the event continue to the
                                                       // other controllers on the picture.
                                                       return FALSE;
                                                     });
  gtk_widget_add_controller(app->picture, legacy);

  auto* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
  on<gboolean(GtkEventControllerScroll*, double, double)>(
      scroll, "scroll", [weak](GtkEventControllerScroll* controller, double dx, double dy) -> gboolean {
        if (auto a = weak.lock()) forward_scroll(*a, controller, dx, dy);
        // Returning TRUE marks the scroll as handled.
        return TRUE;
      });
  on<void(GtkEventControllerScroll*)>(scroll, "scroll-end", [weak](GtkEventControllerScroll*) {
    if (auto a = weak.lock()) forward_scroll_end(*a);
  });
  gtk_widget_add_controller(app->picture, scroll);
}

void start_view_poll(const AppPtr& app) {
  // The poll runs for the window's life.
  auto* poll = new std::function<gboolean()>([weak = std::weak_ptr<App>(app)]() -> gboolean {
    auto a = weak.lock();
    if (!a) return G_SOURCE_REMOVE;
    poll_view(a);
    return G_SOURCE_CONTINUE;
  });
  // The GLib source owns the heap-held callback, and its destroy notify deletes it when the source
  // is removed. The source is removed either when the callback returns G_SOURCE_REMOVE after the
  // App is gone, or by the window's destroy handler.
  const guint source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, view_poll_ms,
      [](gpointer data) -> gboolean { return (*static_cast<std::function<gboolean()>*>(data))(); }, poll,
      [](gpointer data) { delete static_cast<std::function<gboolean()>*>(data); });
  on<void(GtkWidget*)>(app->window, "destroy", [source](GtkWidget*) { g_source_remove(source); });
}

}  // namespace

namespace seam {

// The paintable is created before the view poll starts, since poll_view reads and sets its scale;
// that scale starts at 1 until the first poll. GTK 4.8 and later stretch the paintable to fill the
// widget. An invalid release hotkey is logged and the current hotkey left unchanged. The capture
// hint is built from whichever hotkey ends up set.
void attach_picture_controllers(const AppPtr& app) {
  app->paintable = new_frame_paintable();
  set_frame_paintable_scale(app->paintable.get(), 1.0);
  gtk_picture_set_paintable(GTK_PICTURE(app->picture), GDK_PAINTABLE(app->paintable.get()));
#if GTK_CHECK_VERSION(4, 8, 0)
  gtk_picture_set_content_fit(GTK_PICTURE(app->picture), GTK_CONTENT_FIT_FILL);
#endif
  if (auto hotkey = parse_release_hotkey(app->options.release_hotkey)) {
    app->release_hotkey = *hotkey;
  } else {
    log_window.warn("invalid --release-hotkey; shortcut release disabled", kv("error", hotkey.error()));
  }
  app->capture_hint = capture_hint_text(app->release_hotkey);
  start_local_keymap_follower(*app);
  attach_keyboard_controllers(app);
  wire_pointer(app);
  start_view_poll(app);
}

// Shows the tab's stored texture at its stored size, using the current device scale.
void show_tab_picture(App& app, Tab& tab) {
  set_frame_texture(app.paintable.get(), tab.texture, static_cast<int>(tab.texture_width),
                    static_cast<int>(tab.texture_height), device_scale(app));
}

void clear_picture(App& app) { clear_frame_paintable(app.paintable.get()); }

// Skips when there is no active tab, or either side is under 64 device pixels. It also skips when
// the scale is unchanged and the size equals the connected view size or the last requested size.
// Example: a 1920×1080 picture already connected at that size and scale sends nothing. The request
// is recorded before sending, so later polls do not repeat it.
void report_view_size(App& app) {
  const auto& tab = app.active_tab;
  if (!tab) return;
  const auto w = app.picture_width_px, h = app.picture_height_px;
  const double s = device_scale(app);
  if (w < min_resize_px || h < min_resize_px) return;
  const bool known = (w == tab->connected_view_width && h == tab->connected_view_height) ||
                     (w == tab->resize_width && h == tab->resize_height);
  if (s == tab->resize_scale && known) return;
  tab->resize_width = w;
  tab->resize_height = h;
  tab->resize_scale = s;
  log_window.debug("view size", kv("width", w), kv("height", h), kv("scale", s));
  send_to_tab(*tab, net::UiCommand::Send{ClientMsg::Resize{w, h, static_cast<float>(s)}});
}

void update_output_zoom(App& app) {
  const auto& tab = app.active_tab;
  if (!tab) return;
  // Uses the connected view size, falling back to the requested view size while both connected
  // dimensions are zero.
  auto vw = tab->connected_view_width, vh = tab->connected_view_height;
  if (vw == 0 && vh == 0) {
    vw = tab->view_width;
    vh = tab->view_height;
  }
  const auto zoom = output_zoom_for(picture_width(app), picture_height(app), device_scale(app), vw, vh);
  // Only a changed zoom is sent, and nothing is sent if the tab has no command channel; the send
  // result is ignored.
  if (zoom == tab->output_zoom) return;
  tab->output_zoom = zoom;
  log_window.debug("output zoom", kv("zoom", zoom));
  if (tab->commands) (void)tab->commands->send(net::UiCommand::Zoom{static_cast<std::int32_t>(zoom)});
}

// Builds the cursor for the shape, passing whether the tab is headless and the local pointer is
// not to be shown. The cursor is set on the widget only when the tab is active, but it is always
// stored on the tab.
void apply_cursor_shape(App& app, Tab& tab, const net::CursorPicture& picture) {
  auto cursor = cursor_for_shape(picture, tab.headless && !app.options.show_local_pointer);
  if (app.active_tab.get() == &tab) gtk_widget_set_cursor(app.picture, cursor.get());
  tab.cursor = std::move(cursor);
}

// Stores a blank cursor on the tab and sets it on the picture straight away.
void hide_local_pointer(App& app, Tab& tab) {
  tab.cursor = new_blank_cursor();
  gtk_widget_set_cursor(app.picture, tab.cursor.get());
}

}  // namespace seam
}  // namespace ovrin::ui
