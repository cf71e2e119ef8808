// zwp_linux_dmabuf_v1: announces the GPU the pretend compositor renders with. There is no
// GPU behind it, so buffer creation always fails; the default feedback is what clients use
// to find the render node.

#include <linux-dmabuf-unstable-v1-server-protocol.h>

#include <unistd.h>

#include <array>
#include <cstring>

#include "sim.hpp"

namespace hypr::sim {

// DRM fourccs, as in drm_fourcc.h.
constexpr std::uint32_t kFourccXrgb8888 = 0x34325258;  // XR24
// The second table entry. kModLinear is the only modifier offered, for both formats.
constexpr std::uint32_t kFourccArgb8888 = 0x34325241;  // AR24
constexpr std::uint64_t kModLinear = 0;

// State shared by every dmabuf resource: the format-table memfd, its size in bytes and the device
// number sent as main device. It owns the fd and closes it when the last shared_ptr is released.
struct Dmabuf {
  int format_table_fd = -1;
  std::uint32_t format_table_size = 0;
  std::uint64_t main_device = 0;
  ~Dmabuf() {
    if (format_table_fd >= 0) close(format_table_fd);
  }
};

namespace {

// One 16-byte format-table entry: a 32-bit format, 32 bits of padding and a 64-bit modifier, the
// layout clients read from the mapped table.
struct FormatEntry {
  std::uint32_t format;
  std::uint32_t padding;
  std::uint64_t modifier;
};
// Two entries, 32 bytes. This one table feeds the memfd, the tranche indices and the announcements
// at bind.
constexpr std::array kTable{FormatEntry{kFourccXrgb8888, 0, kModLinear}, FormatEntry{kFourccArgb8888, 0, kModLinear}};

// Valid only on resources whose user data is the Sim, as bind_dmabuf sets it.
Sim* sim_of(wl_resource* resource) { return static_cast<Sim*>(wl_resource_get_user_data(resource)); }

void destroy_resource(wl_client* /*client*/, wl_resource* resource) noexcept { wl_resource_destroy(resource); }

// These wl_buffer objects only support destroy; they never hold content.
const struct wl_buffer_interface kFailedBufferImpl = {.destroy = &destroy_resource};

// Each plane fd now belongs to this process, and no buffer is ever built from it, so it is closed
// at once rather than kept open.
void params_add(wl_client* /*client*/, wl_resource* /*params*/, std::int32_t fd, std::uint32_t /*plane_idx*/,
                std::uint32_t /*offset*/, std::uint32_t /*stride*/, std::uint32_t /*modifier_hi*/,
                std::uint32_t /*modifier_lo*/) noexcept {
  close(fd);
}

// Always answers failed; no wl_buffer is made.
void params_create(wl_client* /*client*/, wl_resource* params, std::int32_t /*width*/, std::int32_t /*height*/,
                   std::uint32_t /*format*/, std::uint32_t /*flags*/) noexcept {
  zwp_linux_buffer_params_v1_send_failed(params);
}

// Creates the buffer before sending failed, so the client holds a live object for buffer_id and
// must destroy it itself.
void params_create_immed(wl_client* client, wl_resource* params, std::uint32_t buffer_id, std::int32_t /*width*/,
                         std::int32_t /*height*/, std::uint32_t /*format*/, std::uint32_t /*flags*/) noexcept {
  // The new id must be backed by an object even though it will never hold pixels.
  wl_resource* buffer = wl_resource_create(client, &wl_buffer_interface, 1, buffer_id);
  if (buffer == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(buffer, &kFailedBufferImpl, nullptr, nullptr);
  zwp_linux_buffer_params_v1_send_failed(params);
}

const struct zwp_linux_buffer_params_v1_interface kParamsImpl = {
    .destroy = &destroy_resource,
    .add = &params_add,
    .create = &params_create,
    .create_immed = &params_create_immed,
};

const struct zwp_linux_dmabuf_feedback_v1_interface kFeedbackImpl = {.destroy = &destroy_resource};

// Sends one feedback round in protocol order: the format table fd, the main device, then one
// tranche targeting the same device with every table index and no flags, closed by tranche_done
// and done.
void send_feedback(const Dmabuf& dmabuf, wl_resource* feedback) {
  wl_array device;
  wl_array_init(&device);
  // The 64-bit device number travels as raw bytes in a wl_array.
  std::memcpy(wl_array_add(&device, sizeof dmabuf.main_device), &dmabuf.main_device, sizeof dmabuf.main_device);
  wl_array indices;
  wl_array_init(&indices);
  // Indices are 16-bit positions into kTable, here 0 and 1.
  for (std::uint16_t i = 0; i < kTable.size(); ++i) {
    std::memcpy(wl_array_add(&indices, sizeof i), &i, sizeof i);
  }
  zwp_linux_dmabuf_feedback_v1_send_format_table(feedback, dmabuf.format_table_fd, dmabuf.format_table_size);
  zwp_linux_dmabuf_feedback_v1_send_main_device(feedback, &device);
  zwp_linux_dmabuf_feedback_v1_send_tranche_target_device(feedback, &device);
  zwp_linux_dmabuf_feedback_v1_send_tranche_formats(feedback, &indices);
  zwp_linux_dmabuf_feedback_v1_send_tranche_flags(feedback, 0);
  zwp_linux_dmabuf_feedback_v1_send_tranche_done(feedback);
  zwp_linux_dmabuf_feedback_v1_send_done(feedback);
  // The send calls only borrow the arrays, so they are released after the last send.
  wl_array_release(&indices);
  wl_array_release(&device);
}

// Feedback objects take the dmabuf resource's version and carry no user data. Every request gets
// the same default feedback.
void create_feedback(wl_client* client, wl_resource* dmabuf_resource, std::uint32_t id) {
  wl_resource* feedback = wl_resource_create(client, &zwp_linux_dmabuf_feedback_v1_interface,
                                             wl_resource_get_version(dmabuf_resource), id);
  if (feedback == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(feedback, &kFeedbackImpl, nullptr, nullptr);
  // Requires sim.dmabuf to be set, which add_dmabuf_global does before creating the global.
  send_feedback(*sim_of(dmabuf_resource)->dmabuf, feedback);
}

void create_params(wl_client* client, wl_resource* dmabuf_resource, std::uint32_t id) noexcept {
  wl_resource* params = wl_resource_create(client, &zwp_linux_buffer_params_v1_interface,
                                           wl_resource_get_version(dmabuf_resource), id);
  if (params == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  // Params objects carry no state: add only closes fds, and create answers failed.
  wl_resource_set_implementation(params, &kParamsImpl, nullptr, nullptr);
}

void get_default_feedback(wl_client* client, wl_resource* dmabuf_resource, std::uint32_t id) noexcept {
  create_feedback(client, dmabuf_resource, id);
}

// The surface is ignored, so every surface gets the default feedback.
void get_surface_feedback(wl_client* client, wl_resource* dmabuf_resource, std::uint32_t id,
                          wl_resource* /*surface*/) noexcept {
  create_feedback(client, dmabuf_resource, id);
}

const struct zwp_linux_dmabuf_v1_interface kDmabufImpl = {
    .destroy = &destroy_resource,
    .create_params = &create_params,
    .get_default_feedback = &get_default_feedback,
    .get_surface_feedback = &get_surface_feedback,
};

void bind_dmabuf(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) noexcept {
  wl_resource* resource = wl_resource_create(client, &zwp_linux_dmabuf_v1_interface, static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  // The Sim passed as global data becomes the resource's user data, read back by sim_of.
  wl_resource_set_implementation(resource, &kDmabufImpl, data, nullptr);
  // Before feedback existed, formats were announced at bind.
  if (version < ZWP_LINUX_DMABUF_V1_GET_DEFAULT_FEEDBACK_SINCE_VERSION) {
    // Clients below version 4 get each table entry at bind: version 3 as modifier events, earlier
    // versions as plain format events.
    for (const auto& entry : kTable) {
      if (version >= ZWP_LINUX_DMABUF_V1_MODIFIER_SINCE_VERSION) {
        // The 64-bit modifier is split into high and low 32-bit halves; the linear modifier 0
        // sends 0 and 0.
        zwp_linux_dmabuf_v1_send_modifier(resource, entry.format, static_cast<std::uint32_t>(entry.modifier >> 32),
                                          static_cast<std::uint32_t>(entry.modifier & 0xffffffffU));
      } else {
        zwp_linux_dmabuf_v1_send_format(resource, entry.format);
      }
    }
  }
}

}  // namespace

// Builds the shared Dmabuf and advertises the global at the requested version. Returns false if
// the memfd or the global cannot be made.
bool add_dmabuf_global(Sim& sim, std::uint32_t version) {
  auto dmabuf = std::make_shared<Dmabuf>();
  dmabuf->main_device = sim.options.dmabuf_main_device;
  dmabuf->format_table_size = static_cast<std::uint32_t>(sizeof kTable);
  dmabuf->format_table_fd = memfd_with("hypr-sim-dmabuf-formats", kTable.data(), sizeof kTable);
  // On memfd failure, sim.dmabuf is left as it was.
  if (dmabuf->format_table_fd < 0) {
    log_sim.error("cannot create the dmabuf format table");
    return false;
  }
  // Set before the global exists, so a bind never finds it empty.
  sim.dmabuf = dmabuf;
  // &sim is the global's data, so the Sim must outlive the global.
  if (wl_global_create(sim.display.get(), &zwp_linux_dmabuf_v1_interface, static_cast<int>(version), &sim,
                       &bind_dmabuf) == nullptr) {
    log_sim.error("cannot create zwp_linux_dmabuf_v1 global");
    return false;
  }
  return true;
}

}  // namespace hypr::sim
