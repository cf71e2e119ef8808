/*
 * A GObject implementing GdkPaintable that draws one GdkTexture fitted into the area it is given,
 * plus helpers that turn decoded frames and cursor pictures into textures. poll_decoded_frames
 * keeps only the newest frame from a receiver and imports it, either from CPU memory or as a
 * dmabuf. It stores the texture in the tab and, for the active tab, passes it to the shared
 * paintable through set_frame_texture. The paintable's view size and scale drive its intrinsic
 * size; changes invalidate size and/or contents so GTK re-measures and redraws. With tracing on, a
 * frame id is stamped at PollTaken, TextureImported, Snapshot and Painted, the last from an
 * after-paint handler on the window's frame clock.
 */
#include "ovrin-ui/frame_paintable.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#if GTK_CHECK_VERSION(4, 14, 0)
#include <ovrin-vk/decode_pipeline.hpp>
#endif

#include <ovrin-trace/stamp.hpp>

#include "log_targets.hpp"
#include "ovrin-ui/picture_fit.hpp"

// Instance data of the paintable. The texture holds one strong reference, dropped in dispose or
// when it is replaced.
struct _OvrinFramePaintable {
  GObject parent_instance;
  GdkTexture* texture;
  // Handed to fit_picture and intrinsic_length. It is 0.0 until a texture or a scale is set.
  double scale;
  // The view size the texture is shown at. Zero in either field means the texture's own size is
  // used.
  int width;
  int height;
  // The stream frame shown, while its first snapshot and its first paint are still to be
  // stamped (only when the process keeps a trace).
  guint64 trace_id;
  // Set by poll_decoded_frames for a traced frame. The first snapshot clears it and sets
  // trace_paint_due, and the next after-paint stamps Painted and clears that flag.
  gboolean trace_snapshot_due;
  gboolean trace_paint_due;
};

namespace {

struct Size {
  int width;
  int height;
};

Size shown_size(const OvrinFramePaintable* self) {
  // Both view fields must be nonzero. A 0x720 view falls back to the texture's size, and that is
  // {0, 0} when there is no texture.
  if (self->width != 0 && self->height != 0) return {self->width, self->height};
  if (self->texture == nullptr) return {0, 0};
  return {gdk_texture_get_width(self->texture), gdk_texture_get_height(self->texture)};
}

void paintable_snapshot(GdkPaintable* paintable, GdkSnapshot* snapshot, double width, double height) {
  auto* self = OVRIN_FRAME_PAINTABLE(paintable);
  if (self->texture == nullptr) return;
  const auto size = shown_size(self);
  // Nothing is drawn for an empty size; this also guards the unsigned casts below.
  if (size.width <= 0 || size.height <= 0) return;
  const auto fit = ovrin::ui::fit_picture(width, height, self->scale, static_cast<std::uint32_t>(size.width),
                                          static_cast<std::uint32_t>(size.height));
  // When fit_picture yields no area, the snapshot stays empty.
  if (!fit) return;
  const graphene_rect_t area = GRAPHENE_RECT_INIT(static_cast<float>(fit->x), static_cast<float>(fit->y),
                                                  static_cast<float>(fit->width), static_cast<float>(fit->height));
  gtk_snapshot_append_texture(GTK_SNAPSHOT(snapshot), self->texture, &area);
  // Stamps once per traced frame, however many snapshots follow.
  if (self->trace_snapshot_due) {
    ovrin::trace::stamp(ovrin::trace::Stage::Snapshot, self->trace_id);
    self->trace_snapshot_due = FALSE;
    self->trace_paint_due = TRUE;
  }
}

int paintable_intrinsic_width(GdkPaintable* paintable) {
  auto* self = OVRIN_FRAME_PAINTABLE(paintable);
  return ovrin::ui::intrinsic_length(shown_size(self).width, self->scale);
}

int paintable_intrinsic_height(GdkPaintable* paintable) {
  auto* self = OVRIN_FRAME_PAINTABLE(paintable);
  return ovrin::ui::intrinsic_length(shown_size(self).height, self->scale);
}

double paintable_intrinsic_aspect_ratio(GdkPaintable* paintable) {
  const auto size = shown_size(OVRIN_FRAME_PAINTABLE(paintable));
  // A paintable with no height reports 0.0, which GdkPaintable takes as "no preferred aspect
  // ratio".
  return size.height == 0 ? 0.0 : static_cast<double>(size.width) / size.height;
}

void ovrin_frame_paintable_paintable_init(GdkPaintableInterface* iface) {
  iface->snapshot = paintable_snapshot;
  iface->get_intrinsic_width = paintable_intrinsic_width;
  iface->get_intrinsic_height = paintable_intrinsic_height;
  iface->get_intrinsic_aspect_ratio = paintable_intrinsic_aspect_ratio;
}

}  // namespace

// GObject's type macros cast the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE_WITH_CODE(OvrinFramePaintable, ovrin_frame_paintable, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GDK_TYPE_PAINTABLE, ovrin_frame_paintable_paintable_init))
#pragma GCC diagnostic pop

static void ovrin_frame_paintable_dispose(GObject* object) {
  // g_clear_object nulls the pointer, so a repeated dispose does not unref twice.
  g_clear_object(&OVRIN_FRAME_PAINTABLE(object)->texture);
  G_OBJECT_CLASS(ovrin_frame_paintable_parent_class)->dispose(object);
}

static void ovrin_frame_paintable_class_init(OvrinFramePaintableClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = ovrin_frame_paintable_dispose;
}

static void ovrin_frame_paintable_init(OvrinFramePaintable* self) {
  self->texture = nullptr;
  self->scale = 0.0;
  self->width = 0;
  self->height = 0;
  self->trace_id = 0;
  self->trace_snapshot_due = FALSE;
  self->trace_paint_due = FALSE;
}

namespace ovrin::ui {
namespace {

using ovrin::log::kv;

// A NaN on either side counts as a change.
bool same_scale(double a, double b) { return a == b; }

// GBytes free function. It deletes the heap PooledFrame that owns the pixel memory once the
// texture's bytes are released.
void free_pooled_frame(gpointer frame) { delete static_cast<net::PooledFrame*>(frame); }

constexpr GdkMemoryFormat opaque_bgr_format() {
  // The frame path keeps the fourth byte at 0xFF, so premultiplied BGRA shows the same
  // picture where GTK has no format that ignores it.
#if GTK_CHECK_VERSION(4, 14, 0)
  return GDK_MEMORY_B8G8R8X8;
#else
  return GDK_MEMORY_B8G8R8A8_PREMULTIPLIED;
#endif
}

// Consumes the caller's reference to bytes: the memory texture keeps its own, and this one is
// dropped. Rows are width * 4 bytes, so 1920 wide gives a 7680-byte stride.
GRef<GdkTexture> bgra_texture(GBytes* bytes, std::uint32_t width, std::uint32_t height, GdkMemoryFormat format) {
  auto* texture = gdk_memory_texture_new(static_cast<int>(width), static_cast<int>(height), format, bytes,
                                         static_cast<gsize>(width) * 4);
  g_bytes_unref(bytes);
  return GRef<GdkTexture>(texture);
}

}  // namespace

GRef<OvrinFramePaintable> new_frame_paintable() {
  return GRef<OvrinFramePaintable>(OVRIN_FRAME_PAINTABLE(g_object_new(OVRIN_TYPE_FRAME_PAINTABLE, nullptr)));
}

void set_frame_texture(OvrinFramePaintable* paintable, GRef<GdkTexture> texture, int width, int height,
                       double scale) {
  // Compared before the fields are overwritten, against the values shown so far.
  const bool size_changed = !same_scale(paintable->scale, scale) || paintable->width != width ||
                            paintable->height != height;
  paintable->scale = scale;
  paintable->width = width;
  paintable->height = height;
  // A picture shown without a frame id (another tab's) stamps nothing.
  paintable->trace_snapshot_due = FALSE;
  paintable->trace_paint_due = FALSE;
  // The new texture is referenced before the old one is released, so passing the texture already
  // shown stays valid.
  auto* old = std::exchange(paintable->texture, texture.get() != nullptr ? GDK_TEXTURE(g_object_ref(texture.get())) : nullptr);
  if (old != nullptr) g_object_unref(old);
  // Size is invalidated only when the scale or view size changed. Contents are always invalidated.
  if (size_changed) gdk_paintable_invalidate_size(GDK_PAINTABLE(paintable));
  gdk_paintable_invalidate_contents(GDK_PAINTABLE(paintable));
}

// Once the texture and size are cleared, shown_size gives {0, 0}: intrinsic size drops to what
// intrinsic_length makes of zero, and snapshot draws nothing. The scale is kept.
void clear_frame_paintable(OvrinFramePaintable* paintable) {
  paintable->width = 0;
  paintable->height = 0;
  g_clear_object(&paintable->texture);
  gdk_paintable_invalidate_size(GDK_PAINTABLE(paintable));
  gdk_paintable_invalidate_contents(GDK_PAINTABLE(paintable));
}

double frame_paintable_scale(OvrinFramePaintable* paintable) { return paintable->scale; }

void set_frame_paintable_scale(OvrinFramePaintable* paintable, double scale) {
  // An equal scale returns early, with no invalidation.
  if (same_scale(paintable->scale, scale)) return;
  paintable->scale = scale;
  gdk_paintable_invalidate_size(GDK_PAINTABLE(paintable));
  gdk_paintable_invalidate_contents(GDK_PAINTABLE(paintable));
}

// Gives the reason dmabuf textures cannot be imported, or nullopt when built against GTK 4.14 or
// newer.
std::optional<std::string> dmabuf_import_missing() {
#if GTK_CHECK_VERSION(4, 14, 0)
  return std::nullopt;
#else
  return fmt::format("GTK {}.{}.{} cannot import dmabuf textures", gtk_get_major_version(), gtk_get_minor_version(),
                     gtk_get_micro_version());
#endif
}

namespace {

tl::expected<GRef<GdkTexture>, std::string> import_cpu_texture(net::PooledFrame frame) {
  // The frame moves to the heap so the GBytes can own it. Its memory stays alive until the texture
  // drops the bytes and free_pooled_frame deletes it.
  auto* pooled = new net::PooledFrame(std::move(frame));
  const auto width = pooled->width(), height = pooled->height();
  // For example, 1920x1080 needs at least 8294400 bytes. A zero width or height, or less data, is
  // refused, and the frame is freed here.
  if (width == 0 || height == 0 || pooled->data().size() < static_cast<std::size_t>(width) * height * 4) {
    delete pooled;
    return tl::make_unexpected(std::string("picture smaller than its size"));
  }
  // The bytes span exactly width * height * 4, even when the frame's buffer is larger.
  auto* bytes = g_bytes_new_with_free_func(pooled->data().data(), static_cast<gsize>(width) * height * 4,
                                           &free_pooled_frame, pooled);
  return bgra_texture(bytes, width, height, opaque_bgr_format());
}

#if GTK_CHECK_VERSION(4, 14, 0)
// Dropping the frame gives its slot back to the decoder and closes its descriptor.
void free_display_frame(gpointer frame) { net::DropDisplayFrame{}(static_cast<vk::DisplayFrame*>(frame)); }

// Builds a single-plane, non-premultiplied dmabuf texture from the frame's size, fourcc, modifier,
// offset and stride.
tl::expected<GRef<GdkTexture>, std::string> import_gpu_texture(net::GpuFrame frame) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return tl::make_unexpected(std::string("no display"));
  GRef<GdkDmabufTextureBuilder> builder(gdk_dmabuf_texture_builder_new());
  auto* b = builder.get();
  gdk_dmabuf_texture_builder_set_display(b, display);
  gdk_dmabuf_texture_builder_set_width(b, frame->width);
  gdk_dmabuf_texture_builder_set_height(b, frame->height);
  gdk_dmabuf_texture_builder_set_fourcc(b, frame->fourcc);
  gdk_dmabuf_texture_builder_set_modifier(b, frame->modifier);
  gdk_dmabuf_texture_builder_set_n_planes(b, 1);
  gdk_dmabuf_texture_builder_set_offset(b, 0, frame->offset);
  gdk_dmabuf_texture_builder_set_stride(b, 0, frame->stride);
  gdk_dmabuf_texture_builder_set_premultiplied(b, FALSE);
  // The builder uses the descriptor without owning it, so the frame must stay alive until GTK
  // calls free_display_frame.
  gdk_dmabuf_texture_builder_set_fd(b, 0, frame->fd.get());
  GError* error = nullptr;
  // GTK calls the release function only for a texture it built; a failed build leaves
  // the frame with us, and the unique pointer releases it.
  GdkTexture* texture = gdk_dmabuf_texture_builder_build(b, &free_display_frame, frame.get(), &error);
  if (texture == nullptr) {
    // A build can fail without setting a GError.
    if (error == nullptr) return tl::make_unexpected(std::string("Unsupported format"));
    std::string text = error->message;
    g_error_free(error);
    return tl::make_unexpected(std::move(text));
  }
  (void)frame.release();
  return GRef<GdkTexture>(texture);
}
#else
tl::expected<GRef<GdkTexture>, std::string> import_gpu_texture(net::GpuFrame) {
  // Before GTK 4.14, every GPU frame is refused with the version message.
  return tl::make_unexpected(dmabuf_import_missing().value_or(std::string()));
}
#endif

}  // namespace

tl::expected<GRef<GdkTexture>, std::string> import_frame_texture(net::DecodedFrame frame) {
  // GPU frames go to dmabuf import. Any other frame is taken as a PooledFrame.
  if (auto* gpu = std::get_if<net::GpuFrame>(&frame)) return import_gpu_texture(std::move(*gpu));
  return import_cpu_texture(std::get<net::PooledFrame>(std::move(frame)));
}

GRef<GdkCursor> new_blank_cursor() {
  // One fully transparent pixel with its hotspot at 0,0.
  static constexpr std::uint8_t clear_pixel[4] = {0, 0, 0, 0};
  auto texture = bgra_texture(g_bytes_new(clear_pixel, sizeof clear_pixel), 1, 1, GDK_MEMORY_B8G8R8A8);
  return GRef<GdkCursor>(gdk_cursor_new_from_texture(texture.get(), 0, 0, nullptr));
}

GRef<GdkCursor> cursor_for_shape(const net::CursorPicture& shape, bool blank_when_unusable) {
  const auto& bytes = shape.argb;
  // Width and height must be 1 to 1024, the hotspot inside the picture, and there must be enough
  // bytes. For example, 32x32 needs 4096 bytes.
  const bool valid = shape.width >= 1 && shape.width <= 1024 && shape.height >= 1 && shape.height <= 1024 &&
                     shape.hot_x >= 0 && static_cast<std::uint32_t>(shape.hot_x) < shape.width && shape.hot_y >= 0 &&
                     static_cast<std::uint32_t>(shape.hot_y) < shape.height &&
                     bytes.size() >= static_cast<std::size_t>(shape.width) * shape.height * 4;
  bool uniform = true, transparent = true;
  if (valid) {
    // Walks every whole 4-byte pixel in the buffer, which may be longer than width * height. It
    // stops early once both flags are false.
    const std::size_t end = bytes.size() / 4 * 4;
    for (std::size_t i = 0; i < end && (uniform || transparent); i += 4) {
      uniform = uniform && std::memcmp(&bytes[i], bytes.data(), 4) == 0;
      transparent = transparent && bytes[i + 3] == 0;
    }
  }
  // A picture that is invalid, one uniform color or fully transparent gives either the blank
  // cursor or an empty GRef, as the caller asks.
  if (!valid || uniform || transparent) return blank_when_unusable ? new_blank_cursor() : GRef<GdkCursor>();
  // The whole buffer is handed over. The texture reads width * height pixels at a stride of width
  // * 4.
  auto texture = bgra_texture(g_bytes_new(bytes.data(), bytes.size()), shape.width, shape.height, GDK_MEMORY_B8G8R8A8);
  return GRef<GdkCursor>(gdk_cursor_new_from_texture(texture.get(), shape.hot_x, shape.hot_y, nullptr));
}

void trace_painted_frames(GtkWidget* window, OvrinFramePaintable* paintable) {
  // Without an active trace, no handler is connected.
  if (!trace::active()) return;
  // g_signal_connect_object disconnects the handler when the paintable is finalized.
  g_signal_connect_object(gtk_widget_get_frame_clock(window), "after-paint",
                          G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                            auto* self = static_cast<OvrinFramePaintable*>(data);
                            // after-paint fires on every frame clock cycle; only the first one
                            // after a stamped snapshot records Painted.
                            if (!self->trace_paint_due) return;
                            trace::stamp(trace::Stage::Painted, self->trace_id);
                            self->trace_paint_due = FALSE;
                          }),
                          paintable, static_cast<GConnectFlags>(0));
}

bool poll_decoded_frames(App& app, net::FrameReceiver& frames, Tab& tab) {
  std::optional<net::FrameItem> newest;
  while (auto item = frames.try_recv()) newest = std::move(item);
  // Checked after draining, so a disconnected receiver returns false even with a frame in hand,
  // and that frame is not shown.
  if (frames.disconnected()) return false;
  if (!newest) return true;
  const auto geometry = newest->geometry;
  const auto frame_id = newest->frame_id;
  if (frame_id) trace::stamp(trace::Stage::PollTaken, *frame_id);
  auto texture = import_frame_texture(std::move(newest->frame));
  if (!texture) {
    log_window.warn("frame texture import failed", kv("error", texture.error()));
    // On a failed import the tab keeps its previous texture and polling goes on.
    return true;
  }
  if (frame_id) trace::stamp(trace::Stage::TextureImported, *frame_id);
  tab.stream_width = geometry.stream_width;
  tab.stream_height = geometry.stream_height;
  tab.view_width = geometry.view_width;
  tab.view_height = geometry.view_height;
  // For example, scale_milli 1500 gives 1.5, and 0 is raised to 1, giving 0.001.
  tab.remote_scale = static_cast<float>(std::max(geometry.scale_milli, std::uint32_t{1})) / 1000.0F;
  if (app.active_tab.get() == &tab) {
    set_frame_texture(app.paintable.get(), *texture, static_cast<int>(geometry.view_width),
                      static_cast<int>(geometry.view_height), device_scale(app));
    if (frame_id) {
      // Set after set_frame_texture, because that call clears the trace flags.
      app.paintable.get()->trace_id = *frame_id;
      app.paintable.get()->trace_snapshot_due = TRUE;
      app.paintable.get()->trace_paint_due = FALSE;
    }
  }
  // The tab keeps its own reference, whether or not it is active.
  tab.texture = std::move(*texture);
  tab.texture_width = geometry.view_width;
  tab.texture_height = geometry.view_height;
  return true;
}

double device_scale(const App& app) {
  // With GTK 4.12 or newer the surface scale can be fractional; before that it is the integer
  // factor. Before the window has a surface, the picture widget's scale factor is used.
  if (auto* surface = gtk_native_get_surface(GTK_NATIVE(app.window))) {
#if GTK_CHECK_VERSION(4, 12, 0)
    return gdk_surface_get_scale(surface);
#else
    return gdk_surface_get_scale_factor(surface);
#endif
  }
  return gtk_widget_get_scale_factor(app.picture);
}

}  // namespace ovrin::ui
