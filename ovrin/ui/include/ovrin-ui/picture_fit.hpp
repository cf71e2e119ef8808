#pragma once
// Where the remote picture lands in the picture widget, and the inverse: which remote
// position a pointer over the widget stands for. Both sides use one computation, so a
// pointer maps to the stream pixel drawn under it.

#include <cmath>
#include <cstdint>
#include <optional>

namespace ovrin::ui {

// The picture's rectangle in logical pixels; `factor` is the number of device pixels per
// view pixel.
struct PictureFit {
  double factor = 0.0;
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// The device-pixel step to which sizes are aligned at a device scale (clamped to 0.5..4).
[[nodiscard]] std::uint32_t alignment_step(double scale);

// The rectangle of a view of vw x vh device pixels in an area of W x H logical pixels at
// device scale s: a whole multiple when that leaves less than one alignment step (plus a
// pixel) uncovered, else scaled to fit; centred on whole device pixels. None when nothing
// can be drawn (no size, an invalid scale).
[[nodiscard]] std::optional<PictureFit> fit_picture(double area_width, double area_height, double scale,
                                                    std::uint32_t view_width, std::uint32_t view_height);

// What the pointer mapping needs of the newest frame.
struct RemoteGeometry {
  std::uint32_t stream_width = 0;
  std::uint32_t stream_height = 0;
  std::uint32_t view_width = 0;
  std::uint32_t view_height = 0;
  float remote_scale = 1.0F;
};

struct RemotePoint {
  double x = 0.0;
  double y = 0.0;
};

// A widget position (logical pixels) in the remote output's logical coordinates, clamped
// to the picture's edges. None when no mapping is possible (no frame yet, an invalid
// scale, an empty widget).
[[nodiscard]] std::optional<RemotePoint> map_pointer_to_remote(double x, double y, double area_width,
                                                               double area_height, double scale,
                                                               const RemoteGeometry& remote);

// The whole factor by which a view fits the widget, at least 1.
[[nodiscard]] std::uint32_t output_zoom_for(double area_width, double area_height, double scale,
                                            std::uint32_t view_width, std::uint32_t view_height);

// A logical length in even device pixels, rounded half away from zero and saturated.
[[nodiscard]] std::uint32_t even_device_pixels(double logical, double scale);

// The paintable's intrinsic size: device pixels over the scale, rounded, saturated to
// the int range, 0 for a NaN.
[[nodiscard]] int intrinsic_length(double device_pixels, double scale);

[[nodiscard]] inline bool valid_scale(double scale) { return std::isfinite(scale) && scale > 0.0; }

}  // namespace ovrin::ui
