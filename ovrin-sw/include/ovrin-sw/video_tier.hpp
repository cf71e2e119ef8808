#pragma once
// Which video path a program asks for: the GPU tier or the CPU tier.
//
// The answer is a request only: a program that asks for the GPU still falls back to
// the CPU when the GPU cannot serve it.

#include <optional>
#include <string_view>

#include "ovrin-proto/wire_types.hpp"

namespace ovrin::sw {

// The wire's enumeration, so that what a program asks for and what a stream announces
// are one type.
using VideoTier = ovrin::proto::VideoTier;

// "gpu" gives Gpu and "cpu" gives Cpu (exact, lower case). Any other text logs a
// warning naming `source` ("--video", "OVRIN_VIDEO") and gives nothing.
[[nodiscard]] std::optional<VideoTier> parse_video_tier(std::string_view text, std::string_view source);

// The tier from the `--video` value when it is accepted, else from OVRIN_VIDEO when
// that is accepted, else Gpu. A rejected `--video` value still lets OVRIN_VIDEO decide.
[[nodiscard]] VideoTier resolve_video_tier(std::optional<std::string_view> video);

}  // namespace ovrin::sw
