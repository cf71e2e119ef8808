/*
 * Computes where a remote view's picture sits inside the local picture area, and maps positions
 * between the two spaces. fit_picture scales the view to fit, snapping to a whole zoom factor when
 * little space would be lost, and centres it on device pixels. map_pointer_to_remote reverses that
 * placement to turn a local pointer position into remote stream coordinates. The other functions
 * convert between logical and device sizes, with rounding and range limits.
 */
#include "ovrin-ui/picture_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <hypr-ipc/monitor_mode.hpp>

namespace ovrin::ui {
namespace {

// The smaller of two values; when one is NaN, the other.
double min_of(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

// Clamps the scale to 0.5..4, then uses the width hypr::ipc::align_size_to_scale returns for a 2×2
// size as the alignment step in device pixels.
std::uint32_t alignment_step(double scale) {
  return hypr::ipc::align_size_to_scale(2, 2, static_cast<float>(std::clamp(scale, 0.5, 4.0))).width;
}

// Returns nothing for a non-positive or NaN area, a scale valid_scale rejects, or an empty view.
// The factor is device pixels per view pixel; width, height and offsets are in logical units.
std::optional<PictureFit> fit_picture(double area_width, double area_height, double scale, std::uint32_t view_width,
                                      std::uint32_t view_height) {
  if (!valid_scale(scale) || !(area_width > 0.0) || !(area_height > 0.0) || view_width == 0 || view_height == 0) {
    return std::nullopt;
  }
  const double vw = view_width, vh = view_height;
  const double step = alignment_step(scale);
  // Largest factor, in device pixels per view pixel, at which the whole view fits on both axes.
  const double fit = min_of(area_width * scale / vw, area_height * scale / vh);
  const double whole = std::floor(fit);
  // Snaps down to a whole factor when at least 1x fits and fewer than step + 1 device pixels are
  // left over on the tighter axis. Example with step 2, scale 1, area 1000×800 and view 998×600:
  // fit is about 1.002, the leftover is min(2, 200) = 2, and 2 < 3, so the factor becomes exactly
  // 1.
  const bool snap = whole >= 1.0 && step + 1.0 > min_of(area_width * scale - whole * vw, area_height * scale - whole * vh);
  const double factor = snap ? whole : fit;
  PictureFit out;
  out.factor = factor;
  out.width = factor * vw / scale;
  out.height = factor * vh / scale;
  // Centres the picture and floors the offset to whole device pixels, so the picture starts on a
  // pixel boundary.
  out.x = std::floor((area_width - out.width) * 0.5 * scale) / scale;
  out.y = std::floor((area_height - out.height) * 0.5 * scale) / scale;
  return out;
}

// Reverses fit_picture step by step. The local offset from the picture's corner goes to device
// pixels (× scale), then view pixels (÷ factor), then stream pixels (× stream/view size). The
// result is clamped to the stream, then divided by the remote scale, which is floored at 0.01 so
// it never divides by zero.
std::optional<RemotePoint> map_pointer_to_remote(double x, double y, double area_width, double area_height,
                                                 double scale, const RemoteGeometry& remote) {
  if (remote.stream_width == 0 || remote.stream_height == 0) return std::nullopt;
  const auto fit = fit_picture(area_width, area_height, scale, remote.view_width, remote.view_height);
  if (!fit) return std::nullopt;
  const double sw = remote.stream_width, sh = remote.stream_height;
  const double rx = std::clamp((x - fit->x) / fit->factor * scale * sw / remote.view_width, 0.0, sw);
  const double ry = std::clamp((y - fit->y) / fit->factor * scale * sh / remote.view_height, 0.0, sh);
  const double r = std::max(remote.remote_scale, 0.01F);
  return RemotePoint{rx / r, ry / r};
}

// Whole part of the fit factor, at least 1 and capped at the uint32 maximum; invalid input or a
// NaN fit gives 1.
std::uint32_t output_zoom_for(double area_width, double area_height, double scale, std::uint32_t view_width,
                              std::uint32_t view_height) {
  if (!valid_scale(scale) || view_width == 0 || view_height == 0 || !(area_width > 0.0) || !(area_height > 0.0)) {
    return 1;
  }
  const double fit = min_of(area_width * scale / view_width, area_height * scale / view_height);
  if (!(fit >= 1.0)) return 1;
  constexpr double max = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(std::floor(fit), max));
}

// Rounds to the nearest device pixel, then clears the low bit so the result is even; negative or
// NaN sizes give 0. Example: 1001.4 logical at scale 1 rounds to 1001 and becomes 1000.
std::uint32_t even_device_pixels(double logical, double scale) {
  const double px = logical * scale;
  constexpr double max = std::numeric_limits<std::uint32_t>::max();
  const double rounded = px > 0.0 ? std::min(std::round(px), max) : 0.0;
  return static_cast<std::uint32_t>(rounded) & ~std::uint32_t{1};
}

// Rounds device pixels back to a logical length. A scale at or below zero is replaced by epsilon
// so nothing divides by zero, NaN gives 0, and the result is clamped to the int range.
int intrinsic_length(double device_pixels, double scale) {
  const double v = std::round(device_pixels / std::max(scale, std::numeric_limits<double>::epsilon()));
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, double{std::numeric_limits<int>::min()}, double{std::numeric_limits<int>::max()}));
}

}  // namespace ovrin::ui
