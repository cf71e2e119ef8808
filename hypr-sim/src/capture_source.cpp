// ext_output_image_capture_source_manager_v1: turns a wl_output into a capture source,
// which remembers the output's name so its sessions capture that output.

#include "ext-image-capture-source-v1-server-protocol.h"

#include <string>

#include "capture_sim.hpp"
#include "sim.hpp"

namespace hypr::sim {
namespace {

// Serves as the destroy request for both the source and the manager; destroying a source also runs
// free_source, its resource destructor.
void destroy_resource(wl_client* /*client*/, wl_resource* resource) noexcept { wl_resource_destroy(resource); }

const struct ext_image_capture_source_v1_interface kSourceImpl = {
    .destroy = &destroy_resource,
};

// Deletes the name string that create_source attached as user data; libwayland calls it once, on a
// destroy request or when the client disconnects.
void free_source(wl_resource* source) noexcept { delete static_cast<std::string*>(wl_resource_get_user_data(source)); }

void create_source(wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource* output) noexcept {
  // The source takes the manager's version rather than a fixed one.
  wl_resource* source = wl_resource_create(client, &ext_image_capture_source_v1_interface,
                                           wl_resource_get_version(manager), id);
  if (source == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  // The output's name is copied when the source is made, so the source keeps naming that output
  // even after it is removed; mode_of then finds no mode for that name.
  wl_resource_set_implementation(source, &kSourceImpl, new std::string(output_name_of(output)), &free_source);
}

const struct ext_output_image_capture_source_manager_v1_interface kManagerImpl = {
    .create_source = &create_source,
    .destroy = &destroy_resource,
};

void bind_manager(wl_client* client, void* /*data*/, std::uint32_t version, std::uint32_t id) noexcept {
  wl_resource* resource = wl_resource_create(client, &ext_output_image_capture_source_manager_v1_interface,
                                             static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kManagerImpl, nullptr, nullptr);
}

}  // namespace

std::string_view source_output(wl_resource* source) {
  // Checking the implementation as well as the interface means only resources made by
  // create_source are cast to std::string; any other resource, or null, gives an empty view. The
  // view points into the source's string and is valid only while the source lives.
  if (source == nullptr || !wl_resource_instance_of(source, &ext_image_capture_source_v1_interface, &kSourceImpl)) {
    return {};
  }
  return *static_cast<const std::string*>(wl_resource_get_user_data(source));
}

bool add_capture_source_global(Sim& sim, std::uint32_t version) {
  if (wl_global_create(sim.display.get(), &ext_output_image_capture_source_manager_v1_interface,
                       static_cast<int>(version), nullptr, &bind_manager) == nullptr) {
    log_sim.error("cannot create ext_output_image_capture_source_manager_v1 global");
    return false;
  }
  return true;
}

}  // namespace hypr::sim
