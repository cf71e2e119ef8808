#include "ovrin-sw/video_tier.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "log_targets.hpp"

namespace ovrin::sw {
namespace {

// An environment value that is not UTF-8 counts as unset, like an unset variable.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<VideoTier> parse_video_tier(std::string_view text, std::string_view source) {
  if (text == "gpu") return VideoTier::Gpu;
  if (text == "cpu") return VideoTier::Cpu;
  log_sw.warn(fmt::format("{} is not `gpu` or `cpu`; ignoring", source), ovrin::log::kv("value", text));
  return std::nullopt;
}

VideoTier resolve_video_tier(std::optional<std::string_view> video) {
  if (video) {
    if (auto tier = parse_video_tier(*video, "--video")) return *tier;
  }
  if (const char* env = std::getenv("OVRIN_VIDEO"); env != nullptr && is_utf8(env)) {
    if (auto tier = parse_video_tier(env, "OVRIN_VIDEO")) return *tier;
  }
  return VideoTier::Gpu;
}

}  // namespace ovrin::sw
