/*
 * Creates the Wayland globals that the options ask for. add_globals walks sim.options.globals in
 * order, finds each interface name in the fixed kFactories table and calls that entry's add
 * function with the requested version. The first name with no table entry, or the first add
 * function that fails, stops the walk and returns false. Globals already created by then stay in
 * place.
 */
#include <array>
#include <string_view>

#include "capture_sim.hpp"
#include "sim.hpp"

namespace hypr::sim {
namespace {

// The registry of globals the stand-in implements. A new protocol adds its file and one
// line here (and one in global_kinds() of options.cpp).
struct GlobalFactory {
  std::string_view interface;
  bool (*add)(Sim&, std::uint32_t version);
};

constexpr std::array kFactories{
    GlobalFactory{"wl_output", &add_output_globals},
    GlobalFactory{"wl_seat", &add_seat_global},
    GlobalFactory{"wl_shm", &add_shm_global},
    GlobalFactory{"zwp_linux_dmabuf_v1", &add_dmabuf_global},
    GlobalFactory{"ext_output_image_capture_source_manager_v1", &add_capture_source_global},
    GlobalFactory{"ext_image_copy_capture_manager_v1", &add_image_copy_capture_global},
    GlobalFactory{"zwp_virtual_keyboard_manager_v1", &add_virtual_keyboard_global},
    GlobalFactory{"zwlr_virtual_pointer_manager_v1", &add_virtual_pointer_global},
    GlobalFactory{"ext_data_control_manager_v1", &add_data_control_global},
};

}  // namespace

bool add_globals(Sim& sim) {
  for (const auto& choice : sim.options.globals) {
    bool found = false;
    for (const auto& factory : kFactories) {
      if (factory.interface != choice.interface) continue;
      found = true;
      // A failing factory ends the whole setup at once, so later choices in the options are never
      // tried.
      if (!factory.add(sim, choice.version)) return false;
      log_sim.debug("global offered", ovrin::log::kv("interface", choice.interface),
                    ovrin::log::kv("version", choice.version));
    }
    if (!found) {
      log_sim.error("no implementation for global", ovrin::log::kv("interface", choice.interface));
      return false;
    }
  }
  return true;
}

}  // namespace hypr::sim
