/*
 * Runs the read-only environment checks: the Wayland globals, the outputs as Wayland and hyprctl
 * show them, and the GPU context. Each check opens its own connection or context, prints what it
 * finds, and reports verdicts through report_result. Only missing required globals or buffer
 * kinds, or a failed open or query, return an error.
 */
#include "env_checks.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <hypr-capture/capture.hpp>
#include <hypr-ipc/queries.hpp>
#include <hypr-wl/connection.hpp>

#include "gpu.hpp"
#include "quoted.hpp"
#include "report.hpp"

namespace ovrin::probe {
namespace {

// Every global in these two lists must be present or check_protocols fails.
constexpr std::array<std::string_view, 2> CAPTURE_GLOBALS = {"ext_output_image_capture_source_manager_v1",
                                                             "ext_image_copy_capture_manager_v1"};
constexpr std::array<std::string_view, 2> INPUT_GLOBALS = {"zwp_virtual_keyboard_manager_v1",
                                                           "zwlr_virtual_pointer_manager_v1"};

// The capture-buffers line's text and verdict.
std::pair<std::string_view, bool> capture_buffers(bool dmabuf, bool shm) {
  // A single buffer kind is still a pass; only having neither fails.
  if (dmabuf && shm) return {"zwp_linux_dmabuf_v1 (wl_shm as the fallback)", true};
  if (dmabuf) return {"zwp_linux_dmabuf_v1 only (no wl_shm fallback)", true};
  if (shm) return {"wl_shm only (no zwp_linux_dmabuf_v1; CPU pipeline)", true};
  return {"neither zwp_linux_dmabuf_v1 nor wl_shm", false};
}

}  // namespace

ProbeResult<void> check_protocols(const hypr::wl::WlTarget& target) {
  auto connection = hypr::wl::connect_with_globals(target);
  if (!connection) return fail(connection.error());
  const auto& globals = connection->globals();

  for (const auto& global : hypr::wl::sorted_globals(globals)) {
    fmt::print(stdout, "  {} v{}\n", global.interface, global.version);
  }
  // Every required global is reported even after one is missing, and the verdict is the AND of all
  // of them.
  bool required = true;
  for (const auto* list : {&CAPTURE_GLOBALS, &INPUT_GLOBALS}) {
    for (auto name : *list) {
      const bool present = hypr::wl::has_global(globals, name);
      report_result(present, name);
      required = required && present;
    }
  }
  const bool dmabuf = hypr::wl::has_global(globals, "zwp_linux_dmabuf_v1");
  const bool shm = hypr::wl::has_global(globals, "wl_shm");
  const auto [buffers_text, buffers_ok] = capture_buffers(dmabuf, shm);
  report_result(buffers_ok, fmt::format("capture buffers: {}", buffers_text));
  // The clipboard and shortcut-inhibit lines are reported but never affect the check's result.
  report_result(hypr::wl::has_global(globals, "ext_data_control_manager_v1") ||
                    hypr::wl::has_global(globals, "zwlr_data_control_manager_v1"),
                "clipboard: ext_data_control_manager_v1 or zwlr_data_control_manager_v1");
  report_result(hypr::wl::has_global(globals, "zwp_keyboard_shortcuts_inhibit_manager_v1"),
                "zwp_keyboard_shortcuts_inhibit_manager_v1 (client side)");

  if (!required || !buffers_ok) return fail(std::string("required protocols missing"));
  return {};
}

ProbeResult<void> check_outputs(const hypr::wl::WlTarget& target) {
  auto outputs = hypr::capture::list_outputs(target);
  if (!outputs) return fail(outputs.error());
  for (const auto& output : *outputs) {
    const auto [logical_width, logical_height] = output.logical_size();
    fmt::print(stdout, "  wl_output {} {}x{}@{}mHz scale {} logical {}x{} at {},{} ({})\n", output.name,
               output.width, output.height, output.refresh_mhz, output.scale, logical_width, logical_height, output.x,
               output.y, output.description);
  }

  // No Hyprland instance is not a failure; the check ends with a note after the Wayland part.
  auto instance = hypr::ipc::find_instance(target.instance);
  if (!instance) {
    fmt::print(stdout, "  hyprctl unavailable: {}\n", instance.error().text());
    return {};
  }
  auto monitors = hypr::ipc::list_monitors(*instance);
  // Once an instance is found, a failed monitor query does fail the check.
  if (!monitors) return fail(monitors.error());
  for (const auto& m : *monitors) {
    fmt::print(stdout, "  hyprctl  {} {}x{}@{:.2f} scale {} at {},{} focused={} disabled={}\n", m.name, m.width,
               m.height, m.refresh_rate, shortest_float(m.scale), m.x, m.y, m.focused, m.disabled);
  }
  return {};
}

ProbeResult<void> check_gpu(const std::filesystem::path& render_node) {
  auto context = open_gpu_context(render_node);
  // The open's error already carries its context, so it is moved on unchanged.
  if (!context) return tl::unexpected(std::move(context.error()));
  report_gpu(gpu_facts(*context));
  return {};
}

}  // namespace ovrin::probe
