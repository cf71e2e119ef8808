#pragma once
// The paintable that shows the remote picture, its texture import and the cursors made
// from the server's cursor shapes.

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include <ovrin-net/cursor_slot.hpp>
#include <ovrin-net/frames.hpp>
#include <tl/expected.hpp>

#include "ovrin-ui/app.hpp"

G_BEGIN_DECLS
#define OVRIN_TYPE_FRAME_PAINTABLE (ovrin_frame_paintable_get_type())
G_DECLARE_FINAL_TYPE(OvrinFramePaintable, ovrin_frame_paintable, OVRIN, FRAME_PAINTABLE, GObject)
G_END_DECLS

namespace ovrin::ui {

// A new paintable with scale 0 and no picture.
[[nodiscard]] GRef<OvrinFramePaintable> new_frame_paintable();

// Shows `texture` (the reference is taken over) as a picture of width x height device
// pixels laid out at `scale`.
void set_frame_texture(OvrinFramePaintable* paintable, GRef<GdkTexture> texture, int width, int height,
                       double scale);
void clear_frame_paintable(OvrinFramePaintable* paintable);
[[nodiscard]] double frame_paintable_scale(OvrinFramePaintable* paintable);
// Replaces the scale and invalidates size and contents when it changed.
void set_frame_paintable_scale(OvrinFramePaintable* paintable, double scale);

// When the process keeps a trace: stamps the first paint of each stream frame the
// paintable shows, from `window`'s frame clock (call once the window is realized).
void trace_painted_frames(GtkWidget* window, OvrinFramePaintable* paintable);

// One run of a tab's frame poll (its generation already checked): shows the newest
// waiting picture and releases the others; false once the session's frames sender is gone.
[[nodiscard]] bool poll_decoded_frames(App& app, net::FrameReceiver& frames, Tab& tab);

// Why this GTK cannot show GPU pictures (it has no dmabuf texture import); none when it can.
[[nodiscard]] std::optional<std::string> dmabuf_import_missing();

// Wraps the frame's pixels (CPU) or its dmabuf (GPU) without copying; the frame goes back
// to its pool or its decoder when GTK lets go of the texture, or at once when the import
// fails.
[[nodiscard]] tl::expected<GRef<GdkTexture>, std::string> import_frame_texture(net::DecodedFrame frame);

[[nodiscard]] GRef<GdkCursor> new_blank_cursor();
// The cursor for a remote shape; a shape out of range, short, uniform or wholly
// transparent gives the blank cursor when `blank_when_unusable`, else none (the default
// pointer).
[[nodiscard]] GRef<GdkCursor> cursor_for_shape(const net::CursorPicture& shape, bool blank_when_unusable);

// The window's device scale: its surface's, else the picture's integer scale factor.
[[nodiscard]] double device_scale(const App& app);

}  // namespace ovrin::ui
