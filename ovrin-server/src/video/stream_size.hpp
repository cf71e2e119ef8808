#pragma once
// Size arithmetic of the served output, the client's view and the encoded stream.
// Pure functions and one small state machine; callable from any thread, no I/O.

#include <cstdint>
#include <optional>
#include <string_view>

#include <ovrin-va/fit.hpp>

#include "numeric.hpp"

namespace ovrin::server {

using Size = ovrin::video::Size;

// The chroma mode of the encoded stream (the session maps it to the wire's ChromaMode).
using Chroma = ovrin::video::Chroma;

[[nodiscard]] inline std::uint32_t stream_count(Chroma chroma) noexcept {
  return chroma == Chroma::Dual420 ? 2 : 1;
}

// Limits of a client's resize request and of a headless output's mode.
inline constexpr std::uint32_t kMinRequestWidth = 320;
inline constexpr std::uint32_t kMinRequestHeight = 240;
inline constexpr float kMinScale = 0.5F;
inline constexpr float kMaxScale = 4.0F;
inline constexpr std::uint32_t kMaxHeadlessSide = 4096;
inline constexpr std::uint64_t kMaxHeadlessPixels = 8294400;  // 3840 x 2160
inline constexpr std::uint32_t kHeadlessRefreshHz = 60;
// A scale change smaller than this is no change.
inline constexpr float kScaleChangeEpsilon = 0.01F;
// The CPU encoder's largest picture.
inline constexpr Size kCpuEncoderMax{3840, 2160};

inline constexpr std::string_view kNoUsableDimensions = "client has no usable stream dimensions";

// A client's Resize after clamping: the requested view size (even sides) and the scale.
struct ViewRequest {
  Size size;
  float scale = 1.0F;
  friend bool operator==(const ViewRequest&, const ViewRequest&) = default;
};

// Clamps a Resize to the client's maxima, the scale to 0.5..4 (a scale that is not
// finite becomes 1) and rounds the sides down to even. None when the request is smaller
// than 320 x 240 after clamping: such a request is ignored without a message.
[[nodiscard]] std::optional<ViewRequest> clamp_resize_request(std::uint32_t width,
                                                              std::uint32_t height, float scale,
                                                              std::uint32_t client_max_width,
                                                              std::uint32_t client_max_height);

// Sizes a headless output so that it divides evenly at a fractional scale: finds the
// smallest n in 1..8 with n x scale within 0.0001 of a whole number e (doubled when odd)
// and rounds each side down to a multiple of e, at least e. A scale without such an n
// leaves the size unchanged, and so does a scale whose step would be 0 or does not fit
// 32 bits (callers pass 0.5..4).
[[nodiscard]] Size align_size_to_scale(std::uint32_t width, std::uint32_t height,
                                       float scale) noexcept;

// The mode of a headless output for a clamped view request: scaled down (never up) to at
// most 4096 a side and 3840 x 2160 pixels, sides kept within 320..4096 x 240..4096 and
// even, then aligned to the scale.
[[nodiscard]] Size headless_mode_for(const ViewRequest& request) noexcept;

// Whether a headless output already has this mode: same size and a scale change below
// 0.01.
[[nodiscard]] bool headless_mode_unchanged(Size mode, float scale, Size current,
                                           float current_scale) noexcept;

// Waiting for Hyprland to show a headless output's new mode: at most 10 listings, 50 ms
// apart (the caller sleeps before each). Feed each listing to observe(); when it says the
// wait is over, scale() is the output's scale to use.
//   HeadlessModeWait wait{mode, scale};
//   do { sleep(kInterval); } while (!wait.observe(listed_mode_of_our_output()));
class HeadlessModeWait {
 public:
  static constexpr int kAttempts = 10;
  static constexpr Duration kInterval = std::chrono::milliseconds(50);
  static constexpr float kScaleTolerance = 0.15F;

  struct Listed {
    Size size;
    float scale = 1.0F;
  };

  HeadlessModeWait(Size wanted, float requested_scale) noexcept
      : wanted_(wanted), requested_(requested_scale), scale_(requested_scale) {}

  // One listing: our output's size and scale, or none when the listing failed or did not
  // show the output. True when the wait is over.
  bool observe(std::optional<Listed> listed) noexcept;

  [[nodiscard]] float scale() const noexcept { return scale_; }
  [[nodiscard]] bool found() const noexcept { return found_; }
  [[nodiscard]] int attempts() const noexcept { return attempts_; }

 private:
  Size wanted_;
  float requested_;
  float scale_;
  bool found_ = false;
  int attempts_ = 0;
};

// The view of a mirrored output in a client window: the output scaled down (never up) to
// fit the window, sides rounded (halves away from zero) and taken to even (at least 2),
// then fitted to the encoder limit.
[[nodiscard]] Size mirrored_view_size(Size window, Size output, Size encoder_limit) noexcept;

// The first half of fitting a mirrored output to the client's window: the new view size,
// or none when it equals `current_view` (nothing to do). With a new view the session
// logs "scaling the mirrored screen to the window", plans and runs the stream
// reconfiguration (stream_plan.hpp), announces the stream when the encoder accepted it
// and otherwise keeps `current_view`.
[[nodiscard]] std::optional<Size> fit_view_to_window(Size window, Size output,
                                                     Size encoder_limit,
                                                     Size current_view) noexcept;

// The encoded size for a view at a ladder level's scale: each side scaled in single
// precision and truncated, taken to even (at least 2), then fitted to the encoder limit.
[[nodiscard]] Size scaled_stream_size(Size view, float level_scale, Size encoder_limit) noexcept;

// The largest stream size for this client and encoder: the smaller of the two on each
// side. None when a side is below 2 (kNoUsableDimensions).
[[nodiscard]] std::optional<Size> encoder_limit(Size encoder_max, Size client_max) noexcept;

// An output's size in logical pixels for the pointer extent: each side divided by
// max(scale, 0.5), rounded (halves away from zero), at least 1.
[[nodiscard]] Size pointer_extent(Size output, float output_scale) noexcept;

// StreamConfig's scale_milli: encoded width x output scale / output width x 1000, rounded.
[[nodiscard]] std::uint32_t stream_scale_milli(std::uint32_t encoded_width, float output_scale,
                                               std::uint32_t output_width) noexcept;

// A captured frame's upright size: sides taken down to even, swapped for the 90 and 270
// degree transforms (bit 0 of the output transform).
[[nodiscard]] Size upright_size(std::uint32_t width, std::uint32_t height,
                                std::uint32_t transform) noexcept;

}  // namespace ovrin::server
