// wl_output: one global per enabled output; a bind receives the whole description.

#include <wayland-server-protocol.h>

#include <cmath>

#include <fmt/format.h>

#include "sim.hpp"

namespace hypr::sim {
namespace {

struct OutputGlobal {
  OutputConfig config;
  std::vector<wl_resource*> resources;  // bound objects, told about mode changes
};

void release(wl_client* /*client*/, wl_resource* resource) noexcept { wl_resource_destroy(resource); }

const struct wl_output_interface kOutputImpl = {
    .release = &release,
};

void send_description(wl_resource* resource, const OutputConfig& config) {
  const auto version = static_cast<std::uint32_t>(wl_resource_get_version(resource));
  wl_output_send_geometry(resource, config.x.value_or(0), config.y.value_or(0), 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN,
                          "hypr-sim", config.name.c_str(), static_cast<std::int32_t>(config.transform));
  wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, config.width, config.height,
                      config.refresh_mhz);
  if (version >= WL_OUTPUT_SCALE_SINCE_VERSION) {
    // wl_output carries whole scales only; a fractional monitor announces the next one up.
    wl_output_send_scale(resource, static_cast<std::int32_t>(std::ceil(config.scale - 1e-9)));
  }
  if (version >= WL_OUTPUT_NAME_SINCE_VERSION) wl_output_send_name(resource, config.name.c_str());
  if (version >= WL_OUTPUT_DESCRIPTION_SINCE_VERSION) wl_output_send_description(resource, config.description.c_str());
  if (version >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(resource);
}

void forget_output(wl_resource* resource) noexcept {
  auto& resources = static_cast<OutputGlobal*>(wl_resource_get_user_data(resource))->resources;
  std::erase(resources, resource);
}

void bind_output(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) noexcept {
  auto* global = static_cast<OutputGlobal*>(data);
  wl_resource* resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kOutputImpl, global, &forget_output);
  global->resources.push_back(resource);
  send_description(resource, global->config);
}

// Test control "output-mode NAME WIDTHxHEIGHT[,scale=S][,transform=T]": the output takes the
// new mode (as the monitors query shows too) and every bound object is told, ending in done.
std::string change_mode(Sim& sim, const std::vector<std::shared_ptr<OutputGlobal>>& globals, ControlArgs args) {
  if (args.size() != 2) return "error: usage: output-mode NAME WIDTHxHEIGHT[,scale=S][,transform=T]";
  const auto name = args[0];
  auto parsed = parse_output_config(fmt::format("{},{}", name, args[1]));
  if (!parsed) return fmt::format("error: {}", parsed.error());
  for (const auto& global : globals) {
    if (global->config.name != name) continue;
    global->config.width = parsed->width;
    global->config.height = parsed->height;
    global->config.scale = parsed->scale;
    global->config.transform = parsed->transform;
    for (auto& out : sim.options.outputs) {
      if (out.name == name) {
        out.width = parsed->width;
        out.height = parsed->height;
        out.scale = parsed->scale;
        out.transform = parsed->transform;
      }
    }
    for (wl_resource* resource : global->resources) send_description(resource, global->config);
    return "ok";
  }
  return fmt::format("error: no output {}", name);
}

}  // namespace

bool add_output_globals(Sim& sim, std::uint32_t version) {
  auto globals = std::make_shared<std::vector<std::shared_ptr<OutputGlobal>>>();
  sim.global_data.push_back(globals);
  sim.controls.emplace("output-mode", [&sim, globals](ControlArgs args) { return change_mode(sim, *globals, args); });
  for (const auto& config : sim.options.outputs) {
    if (config.disabled) continue;
    auto global_data = std::make_shared<OutputGlobal>(OutputGlobal{config, {}});
    sim.global_data.push_back(global_data);
    globals->push_back(global_data);
    if (wl_global_create(sim.display.get(), &wl_output_interface, static_cast<int>(version), global_data.get(),
                         &bind_output) == nullptr) {
      log_sim.error("cannot create wl_output global", ovrin::log::kv("name", config.name));
      return false;
    }
  }
  return true;
}

}  // namespace hypr::sim
