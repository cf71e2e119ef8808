// zwlr_virtual_pointer_manager_v1: virtual pointers whose requests are recorded (the
// record is the whole point; nothing moves on screen). Unknown axes and axis sources are
// refused with the protocol's errors, as a real compositor does.

#include <wlr-virtual-pointer-unstable-v1-server-protocol.h>

#include "sim.hpp"

namespace hypr::sim {
namespace {

// Accepts 0 (vertical scroll) and 1 (horizontal scroll). For example, axis 2 posts invalid_axis,
// and the client is disconnected.
bool check_axis(wl_resource* resource, std::uint32_t axis) {
  if (axis <= WL_POINTER_AXIS_HORIZONTAL_SCROLL) return true;
  wl_resource_post_error(resource, ZWLR_VIRTUAL_POINTER_V1_ERROR_INVALID_AXIS, "invalid axis %u", axis);
  return false;
}

// Most handlers are empty and the resources carry no user data. Each request still reaches the
// record through the recorder installed on the display.
const struct zwlr_virtual_pointer_v1_interface kPointerImpl = {
    .motion = [](wl_client*, wl_resource*, std::uint32_t, wl_fixed_t, wl_fixed_t) noexcept {},
    .motion_absolute = [](wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t) noexcept {},
    .button = [](wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t) noexcept {},
    .axis = [](wl_client*, wl_resource* resource, std::uint32_t, std::uint32_t axis, wl_fixed_t) noexcept {
      check_axis(resource, axis);
    },
    .frame = [](wl_client*, wl_resource*) noexcept {},
    .axis_source =
        [](wl_client*, wl_resource* resource, std::uint32_t source) noexcept {
          // Accepts 0 to 3 (wheel, finger, continuous, wheel tilt). For example, source 4 posts
          // invalid_axis_source.
          if (source > WL_POINTER_AXIS_SOURCE_WHEEL_TILT) {
            wl_resource_post_error(resource, ZWLR_VIRTUAL_POINTER_V1_ERROR_INVALID_AXIS_SOURCE,
                                   "invalid axis source %u", source);
          }
        },
    .axis_stop = [](wl_client*, wl_resource* resource, std::uint32_t, std::uint32_t axis) noexcept {
      check_axis(resource, axis);
    },
    .axis_discrete = [](wl_client*, wl_resource* resource, std::uint32_t, std::uint32_t axis, wl_fixed_t,
                        std::int32_t) noexcept { check_axis(resource, axis); },
    .destroy = [](wl_client*, wl_resource* resource) noexcept { wl_resource_destroy(resource); },
};

// Both manager requests end here. The pointer takes the manager's version, and the seat and output
// arguments play no part.
void create_pointer(wl_client* client, wl_resource* manager, std::uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &zwlr_virtual_pointer_v1_interface, wl_resource_get_version(manager), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kPointerImpl, nullptr, nullptr);
}

const struct zwlr_virtual_pointer_manager_v1_interface kManagerImpl = {
    .create_virtual_pointer = [](wl_client* client, wl_resource* manager, wl_resource* /*seat*/,
                                 std::uint32_t id) noexcept { create_pointer(client, manager, id); },
    .destroy = [](wl_client*, wl_resource* resource) noexcept { wl_resource_destroy(resource); },
    .create_virtual_pointer_with_output = [](wl_client* client, wl_resource* manager, wl_resource* /*seat*/,
                                             wl_resource* /*output*/,
                                             std::uint32_t id) noexcept { create_pointer(client, manager, id); },
};

// `data` is the Sim given in add_virtual_pointer_global. The pointer resources created from this
// manager do not use it.
void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) noexcept {
  wl_resource* resource =
      wl_resource_create(client, &zwlr_virtual_pointer_manager_v1_interface, static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kManagerImpl, data, nullptr);
}

}  // namespace

// Fails only if libwayland cannot create the global; the caller treats false as already logged.
bool add_virtual_pointer_global(Sim& sim, std::uint32_t version) {
  if (wl_global_create(sim.display.get(), &zwlr_virtual_pointer_manager_v1_interface, static_cast<int>(version),
                       &sim, &bind_manager) == nullptr) {
    log_sim.error("cannot create zwlr_virtual_pointer_manager_v1 global");
    return false;
  }
  return true;
}

}  // namespace hypr::sim
