/*
 * Builds the compositor commands that create, remove and reconfigure outputs, and computes mode
 * sizes that fit a fractional scale. Each command goes through hyprctl_expect_ok, which succeeds
 * only when the trimmed reply is exactly ok. Any other reply becomes a Command error that carries
 * the command and the reply. When that reply shows the first syntax was refused, set_monitor_mode
 * retries once in a second command syntax.
 */
#include "hypr-ipc/monitor_mode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <ovrin-utf8/utf8.hpp>

#include "hypr-ipc/request.hpp"

namespace hypr::ipc {
namespace {

// Rounds down to a multiple of step but never below step: side 1921 with step 6 gives 1920, and
// side 0 gives 6.
std::uint32_t align_side(std::uint32_t side, std::uint32_t step) noexcept {
  return std::max(side / step * step, step);
}

}  // namespace

ModeSize align_size_to_scale(std::uint32_t width, std::uint32_t height, float scale) noexcept {
  const double s = scale;
  // The smallest n up to 8 that makes n*scale whole sets the step. Scale 1.5 gives 3 at n=2, which
  // is doubled to 6 because it is odd; scale 1 gives 2. A scale with no such n, such as 1.1,
  // leaves the size unchanged.
  for (int n = 1; n <= 8; ++n) {
    const double x = n * s;
    const double whole = std::round(x);
    if (!(std::abs(x - whole) < 0.0001)) continue;
    // Callers never pass a scale this small or this large; a step of 0 would divide by
    // zero and one beyond 32 bits cannot be a side, so such a scale changes nothing.
    if (!(whole >= 1.0) || whole > std::numeric_limits<std::uint32_t>::max() / 2) {
      return ModeSize{width, height};
    }
    auto step = static_cast<std::uint32_t>(whole);
    if (step % 2 == 1) step *= 2;
    return ModeSize{align_side(width, step), align_side(height, step)};
  }
  return ModeSize{width, height};
}

Result<void> hyprctl_expect_ok(const HyprInstance& instance, std::string_view command) {
  auto reply = hyprctl_request(instance, command);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  const std::string_view trimmed = ovrin::utf8::trim_white_space(*reply);
  if (trimmed == "ok") return {};
  return tl::unexpected(Error::command(std::string(command), std::string(trimmed)));
}

Result<void> add_headless_output(const HyprInstance& instance, std::string_view name) {
  return hyprctl_expect_ok(instance, fmt::format("output create headless {}", name));
}

Result<void> remove_output(const HyprInstance& instance, std::string_view name) {
  return hyprctl_expect_ok(instance, fmt::format("output remove {}", name));
}

Result<void> set_monitor_mode(const HyprInstance& instance, std::string_view name,
                              std::uint32_t width, std::uint32_t height, float scale,
                              std::uint32_t refresh_hz) {
  // fmt writes a float in its shortest round-tripping form: 1 as "1", 1.5 as "1.5".
  auto set = hyprctl_expect_ok(
      instance, fmt::format("keyword monitor {},{}x{}@{},auto,{}", name, width, height,
                            refresh_hz, scale));
  // Only a Command error with one of the two replies below falls through to the eval form.
  // Success, transport errors and any other reply are returned as they are.
  if (set || set.error().kind != ErrorKind::Command) return set;
  const std::string& reply = set.error().response;
  if (reply.find("non-legacy") == std::string::npos && reply != "unknown request") return set;
  return hyprctl_expect_ok(
      instance, fmt::format("eval hl.monitor({{ output = \"{}\", mode = \"{}x{}@{}\", "
                            "position = \"auto\", scale = {} }})",
                            name, width, height, refresh_hz, scale));
}

}  // namespace hypr::ipc
