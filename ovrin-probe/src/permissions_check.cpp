/*
 * Asks the Hyprland instance for ecosystem:enforce_permissions through a hyprctl request and
 * passes when the option is off. The verdict line names the permission rule to add when it is on.
 */
#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <hypr-ipc/queries.hpp>
#include <hypr-ipc/request.hpp>

#include "compositor_checks.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

constexpr std::string_view kOption = "ecosystem:enforce_permissions";

// A Hyprland without the permission system answers "no such option": nothing can be
// enforced there, so the setting counts as off.
hypr::ipc::Result<bool> enforce_permissions(const hypr::ipc::HyprInstance& instance) {
  auto reply = hypr::ipc::hyprctl_request(instance, fmt::format("j/getoption {}", kOption));
  if (!reply) return tl::unexpected(reply.error());
  // Trailing whitespace is trimmed before comparing; a reply of only whitespace trims to empty and
  // goes on to the parser.
  const auto end = reply->find_last_not_of(" \t\r\n");
  if (std::string_view(*reply).substr(0, end == std::string::npos ? 0 : end + 1) == "no such option") return false;
  // A value that parses but is not a boolean counts as off.
  return hypr::ipc::parse_option_value(*reply).map(
      [](const hypr::ipc::OptionValue& value) { return hypr::ipc::option_as_bool(value).value_or(false); });
}

}  // namespace

ProbeResult<void> check_permissions(const hypr::wl::WlTarget& target) {
  auto instance = hypr::ipc::find_instance(target.instance);
  if (!instance) return fail(instance.error());
  auto enforced = enforce_permissions(*instance);
  if (!enforced) return fail(enforced.error());
  report_result(!*enforced,
                fmt::format("{} = {} (when on, add `permission = <ovrin-server path>, screencopy, allow`)", kOption,
                            *enforced));
  return {};
}

}  // namespace ovrin::probe
