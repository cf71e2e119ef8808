// wl_output: one global per enabled output; a bind receives the whole description.

#include <wayland-server-protocol.h>

#include <cmath>

#include <fmt/format.h>

#include "capture_sim.hpp"
#include "sim.hpp"

namespace hypr::sim {

// Holds its own copy of the config, taken when the global is offered and updated by
// set_output_mode. bind_output adds to resources and forget_output removes from it.
struct OutputGlobal {
  OutputConfig config;
  std::vector<wl_resource*> resources;  // bound objects, told about mode changes
  wl_global* global = nullptr;          // null once the output was removed
};

// Every global, including those created while running, is offered at this version. Entries are
// never erased, so a removed output stays with a null global.
struct OutputGlobals {
  std::uint32_t version = 0;
  std::vector<std::shared_ptr<OutputGlobal>> list;
};

namespace {

void release(wl_client* /*client*/, wl_resource* resource) noexcept { wl_resource_destroy(resource); }

const struct wl_output_interface kOutputImpl = {
    .release = &release,
};

// Physical size is sent as 0×0, and an unset position as 0,0. Later events are sent only when the
// bound version carries them.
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
  // Clients bound below the version that has done get the events with no closing done.
  if (version >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(resource);
}

// Destroy handler. It keeps resources free of destroyed objects so that later mode changes never
// reach them. The user data stays valid because sim.global_data holds it.
void forget_output(wl_resource* resource) noexcept {
  auto& resources = static_cast<OutputGlobal*>(wl_resource_get_user_data(resource))->resources;
  std::erase(resources, resource);
}

// The resource is registered before its description is sent, and the description goes out at once,
// ending in done where the version allows.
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
std::string change_mode(Sim& sim, ControlArgs args) {
  if (args.size() != 2) return "error: usage: output-mode NAME WIDTHxHEIGHT[,scale=S][,transform=T]";
  // The two words are joined to reuse the command-line parser. For example, "DP-1
  // 1920x1080,scale=1.5" parses "DP-1,1920x1080,scale=1.5". The output is looked up by args[0],
  // and a transform is applied only when one was given.
  auto parsed = parse_output_config(fmt::format("{},{}", args[0], args[1]));
  if (!parsed) return fmt::format("error: {}", parsed.error());
  if (!set_output_mode(sim, args[0], parsed->width, parsed->height, parsed->scale, parsed->transform)) {
    return fmt::format("error: no output {}", args[0]);
  }
  return "ok";
}

// The data must outlive both the global and any object bound to it. On failure it is freed here
// and neither list sees it.
bool offer_output(Sim& sim, const OutputConfig& config) {
  auto global_data = std::make_shared<OutputGlobal>(OutputGlobal{config, {}, nullptr});
  global_data->global = wl_global_create(sim.display.get(), &wl_output_interface,
                                         static_cast<int>(sim.output_globals->version), global_data.get(), &bind_output);
  if (global_data->global == nullptr) {
    log_sim.error("cannot create wl_output global", ovrin::log::kv("name", config.name));
    return false;
  }
  // Bound objects keep pointing at the data after a removal, so the sim keeps it.
  sim.global_data.push_back(global_data);
  sim.output_globals->list.push_back(global_data);
  return true;
}

}  // namespace

// The instance check against kOutputImpl makes sure the user data is an OutputGlobal. The view
// stays valid because the data is held in sim.global_data.
std::string_view output_name_of(wl_resource* output) {
  if (output == nullptr || !wl_resource_instance_of(output, &wl_output_interface, &kOutputImpl)) return {};
  return static_cast<const OutputGlobal*>(wl_resource_get_user_data(output))->config.name;
}

// Every option entry with the name is updated, and so is every live global, each bound object
// being re-described. The result depends only on the options, so an output that is configured but
// disabled still counts as found.
bool set_output_mode(Sim& sim, std::string_view name, std::int32_t width, std::int32_t height, double scale,
                     std::optional<std::uint32_t> transform) {
  bool found = false;
  for (auto& out : sim.options.outputs) {
    if (out.name != name) continue;
    found = true;
    out.width = width;
    out.height = height;
    out.scale = scale;
    if (transform) out.transform = *transform;
  }
  // When wl_output is not offered, this returns before the capture side is told.
  if (!sim.output_globals) return found;
  for (const auto& global : sim.output_globals->list) {
    if (global->config.name != name || global->global == nullptr) continue;
    global->config.width = width;
    global->config.height = height;
    global->config.scale = scale;
    if (transform) global->config.transform = *transform;
    for (wl_resource* resource : global->resources) send_description(resource, global->config);
  }
  if (found) capture_sim(sim).output_changed(name);
  return found;
}

// The option entry is added even if offering the global fails. When wl_output is not offered, the
// result is always true.
bool create_output(Sim& sim, OutputConfig config) {
  sim.options.outputs.push_back(config);
  return !sim.output_globals || offer_output(sim, config);
}

// Objects bound to a destroyed global stay alive and keep their data. The capture side is told
// only when the options held the name.
bool remove_output(Sim& sim, std::string_view name) {
  const auto erased = std::erase_if(sim.options.outputs, [&](const OutputConfig& out) { return out.name == name; });
  if (sim.output_globals) {
    for (const auto& global : sim.output_globals->list) {
      if (global->config.name != name || global->global == nullptr) continue;
      wl_global_destroy(global->global);
      global->global = nullptr;
    }
  }
  if (erased > 0) capture_sim(sim).output_removed(name);
  return erased > 0;
}

// The control is registered before any output is offered. Disabled outputs stay in the options
// with no global, and the first failure stops the loop.
bool add_output_globals(Sim& sim, std::uint32_t version) {
  sim.output_globals = std::make_shared<OutputGlobals>();
  sim.output_globals->version = version;
  sim.controls.emplace("output-mode", [&sim](ControlArgs args) { return change_mode(sim, args); });
  for (const auto& config : sim.options.outputs) {
    if (!config.disabled && !offer_output(sim, config)) return false;
  }
  return true;
}

}  // namespace hypr::sim
