#pragma once
// Commands that change the compositor's outputs, and the size arithmetic their modes need.

#include <cstdint>
#include <string_view>

#include "hypr-ipc/error.hpp"
#include "hypr-ipc/instance.hpp"

namespace hypr::ipc {

// A mode's size in pixels.
struct ModeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ModeSize&, const ModeSize&) = default;
};

// Sizes an output so that it divides evenly at a fractional scale: finds the smallest n in
// 1..8 with n x scale within 0.0001 of a whole number e (doubled when odd) and rounds each
// side down to a multiple of e, at least e. A scale without such an n leaves the size
// unchanged, and so does a scale whose step would be 0 or does not fit 32 bits (callers
// pass 0.5..4).
[[nodiscard]] ModeSize align_size_to_scale(std::uint32_t width, std::uint32_t height,
                                           float scale) noexcept;

// One command whose reply, trimmed, must be "ok"; another reply is a Command error holding
// the command and the trimmed reply. Transport failures come back unchanged.
[[nodiscard]] Result<void> hyprctl_expect_ok(const HyprInstance& instance,
                                             std::string_view command);

// "output create headless NAME".
[[nodiscard]] Result<void> add_headless_output(const HyprInstance& instance,
                                               std::string_view name);

// "output remove NAME".
[[nodiscard]] Result<void> remove_output(const HyprInstance& instance, std::string_view name);

// Sets an output's mode with "keyword monitor NAME,WxH@HZ,auto,SCALE" (the scale in its
// shortest form that reads back as the same float). A compositor configured in its newer
// language refuses keywords (a reply holding "non-legacy", or "unknown request"); it gets
// the same mode as "eval hl.monitor({ ... })" instead.
[[nodiscard]] Result<void> set_monitor_mode(const HyprInstance& instance, std::string_view name,
                                            std::uint32_t width, std::uint32_t height,
                                            float scale, std::uint32_t refresh_hz);

}  // namespace hypr::ipc
