#pragma once
// Fitting a picture size to an H.264 encoder's largest accepted size.

#include <cstdint>

#include <ovrin-video/video_encoder.hpp>

namespace ovrin::va {

using Size = video::Size;

// Shrinks (width, height) so that it fits an encoder whose maxima are max_width x
// max_height. The maxima are first rounded down to multiples of 16 (encoders work in
// whole macroblocks). A size that fits both rounded maxima comes back unchanged, odd
// sides included. Otherwise both sides are scaled by the smaller of the two side ratios
// (a side of 0 divides as 1), floored, taken down to even and raised to at least 2.
// Pure; callable from any thread; never fails.
[[nodiscard]] Size fit_to_encoder_max(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t max_width,
                                      std::uint32_t max_height) noexcept;

// A starting bitrate for a picture size and frame rate: width x height x fps / 10 bits per
// second, at most 80 Mbit/s.
[[nodiscard]] std::uint32_t default_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps) noexcept;

}  // namespace ovrin::va
