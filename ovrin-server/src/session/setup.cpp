#include "session/setup.hpp"

#include <hypr-ipc/queries.hpp>
#include <ovrin-log/log.hpp>

#include "log_targets.hpp"

namespace ovrin::server {
namespace {

using ovrin::log::kv;

}  // namespace

tl::expected<hypr::ipc::HyprInstance, Failure> find_hyprland_instance(const SessionOptions& options) {
  auto instance = hypr::ipc::find_instance(options.target.instance);
  if (!instance) return tl::unexpected(Failure(instance.error().text()).context("find Hyprland instance"));
  return *instance;
}

tl::expected<ServedOutput, Failure> open_session_output(const hypr::ipc::HyprInstance& instance,
                                                        const std::string& choice) {
  auto monitors = hypr::ipc::list_monitors(instance);
  if (!monitors) return tl::unexpected(Failure(monitors.error().text()).context("list monitors"));

  const hypr::ipc::Monitor* chosen = nullptr;
  if (choice == "auto") {
    for (const auto& m : *monitors) {
      if (m.focused && !m.disabled) {
        chosen = &m;
        break;
      }
    }
    if (!chosen) {
      for (const auto& m : *monitors) {
        if (m.disabled) continue;
        if (!chosen || m.x < chosen->x || (m.x == chosen->x && m.y < chosen->y)) chosen = &m;
      }
    }
  } else {
    for (const auto& m : *monitors) {
      if (m.name == choice) {
        chosen = &m;
        break;
      }
    }
  }
  if (!chosen) return tl::unexpected(Failure("no output " + choice));

  ServedOutput output;
  output.name = chosen->name;
  std::uint32_t w = chosen->width;
  std::uint32_t h = chosen->height;
  if ((chosen->transform & 1) != 0) std::swap(w, h);
  output.width = w & ~1u;
  output.height = h & ~1u;
  output.scale = chosen->scale;
  output.headless = false;
  return output;
}

tl::expected<hypr::capture::CaptureHandle, Failure> start_session_capture(
    const SessionOptions& options, const ServedOutput& output, transport::UnboundedSender<CaptureItem> items) {
  hypr::capture::CaptureConfig config;
  config.output = output.name;
  config.render_node = options.render_node.string();
  config.target = options.target;
  config.buffers = 4;
  config.prefer_linear = true;
  config.linear_or_shm = true;  // the CPU tier reads every frame
  config.cursor = true;
  config.mode = options.capture;
  if (output.headless) config.limit = hypr::capture::CaptureLimit{8294400, 4096};

  // Runs on the capture thread; a closed channel drops the item (and returns any lease).
  auto forward = [items = std::move(items)](hypr::capture::CaptureEvent event) { items.send(std::move(event)); };
  auto handle = hypr::capture::start_capture(std::move(config), std::move(forward));
  if (!handle) return tl::unexpected(Failure(handle.error().text()).context("start capture"));
  return std::move(*handle);
}

tl::expected<hypr::input::InputHandle, Failure> start_session_input(const SessionOptions& options,
                                                                    const ServedOutput& output,
                                                                    const std::string& keymap) {
  log_session.debug("client keymap", kv("bytes", keymap.size()));
  hypr::input::InputOptions input;
  input.output = output.name;
  input.target = options.target;
  if (!keymap.empty()) input.keymap = keymap;
  auto handle = hypr::input::spawn_input(std::move(input), [](std::optional<std::string>) {});
  if (!handle) return tl::unexpected(Failure(handle.error().text()).context("start input"));
  return std::move(*handle);
}

}  // namespace ovrin::server
