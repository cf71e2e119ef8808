// wl_output: one global per enabled output; a bind receives the whole description.

#include <wayland-server-protocol.h>

#include <cmath>

#include "sim.hpp"

namespace hypr::sim {
namespace {

struct OutputGlobal {
  OutputConfig config;
};

void release(wl_client* /*client*/, wl_resource* resource) noexcept { wl_resource_destroy(resource); }

const struct wl_output_interface kOutputImpl = {
    .release = &release,
};

void bind_output(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) noexcept {
  const auto& config = static_cast<OutputGlobal*>(data)->config;
  wl_resource* resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kOutputImpl, nullptr, nullptr);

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

}  // namespace

bool add_output_globals(Sim& sim, std::uint32_t version) {
  for (const auto& config : sim.options.outputs) {
    if (config.disabled) continue;
    auto global_data = std::make_shared<OutputGlobal>(OutputGlobal{config});
    sim.global_data.push_back(global_data);
    if (wl_global_create(sim.display.get(), &wl_output_interface, static_cast<int>(version), global_data.get(),
                         &bind_output) == nullptr) {
      log_sim.error("cannot create wl_output global", ovrin::log::kv("name", config.name));
      return false;
    }
  }
  return true;
}

}  // namespace hypr::sim
