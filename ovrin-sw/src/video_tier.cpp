/*
 * Picks the GPU or CPU video tier. A parsable --video value wins; otherwise a parsable OVRIN_VIDEO
 * wins; otherwise the tier is GPU. Unparsable values are logged and skipped.
 */
#include "ovrin-sw/video_tier.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <ovrin-utf8/utf8.hpp>

#include "log_targets.hpp"

namespace ovrin::sw {

std::optional<VideoTier> parse_video_tier(std::string_view text, std::string_view source) {
  if (text == "gpu") return VideoTier::Gpu;
  if (text == "cpu") return VideoTier::Cpu;
  // Only the exact lower-case words match. The warning names its source, so the user can tell
  // which setting was dropped.
  log_sw.warn(fmt::format("{} is not `gpu` or `cpu`; ignoring", source), ovrin::log::kv("value", text));
  return std::nullopt;
}

VideoTier resolve_video_tier(std::optional<std::string_view> video) {
  if (video) {
    // A bad --video value falls through to the environment instead of failing.
    if (auto tier = parse_video_tier(*video, "--video")) return *tier;
  }
  // A value that is not UTF-8 counts as unset.
  if (const char* env = std::getenv("OVRIN_VIDEO"); env != nullptr && ovrin::utf8::is_valid(env)) {
    if (auto tier = parse_video_tier(env, "OVRIN_VIDEO")) return *tier;
  }
  return VideoTier::Gpu;
}

}  // namespace ovrin::sw
