// zwp_virtual_keyboard_manager_v1: virtual keyboards whose requests are recorded. The
// keymap a client uploads is read like a compositor reads it (the declared size from the
// descriptor) and written to the record as an extra line, "keymap_data", with the format,
// the size and the bytes as text, so a test can compare exactly what arrived. Keys and
// modifiers before a keymap are refused with `no_keymap`, as a real compositor does.

#include <virtual-keyboard-unstable-v1-server-protocol.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sim.hpp"

namespace hypr::sim {
namespace {

// Per-resource state for one virtual keyboard. It is allocated in create_virtual_keyboard and
// deleted by the resource's destroy handler. has_keymap becomes true on the first accepted keymap
// and never goes back to false.
struct VirtualKeyboard {
  Sim* sim;
  bool has_keymap = false;
};

// Valid only for virtual keyboard resources, whose user data is set at creation.
VirtualKeyboard* keyboard_of(wl_resource* resource) {
  return static_cast<VirtualKeyboard*>(wl_resource_get_user_data(resource));
}

// For example, "zwp_virtual_keyboard_v1@7".
std::string resource_text(wl_resource* resource) {
  return fmt::format("{}@{}", wl_resource_get_class(resource), wl_resource_get_id(resource));
}

// The whole declared size, or nothing when the descriptor holds less.
std::optional<std::string> read_keymap(int fd, std::uint32_t size) {
  // fstat rejects a file shorter than the declared size before any allocation. pread reads at
  // explicit offsets from 0, so the file position is left alone. A size of 0 yields an empty
  // string.
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(size)) return std::nullopt;
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const auto n = pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read means the file shrank after fstat; that and any error other than EINTR give
    // nothing.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The descriptor is read and closed before any check, so every path closes it. The format is
// checked first and posts invalid_keymap_format; an unreadable file then posts no_memory. Only
// after both checks is the keyboard marked and the extra record line written.
void keymap(wl_client* /*client*/, wl_resource* resource, std::uint32_t format, std::int32_t fd,
            std::uint32_t size) noexcept {
  auto* keyboard = keyboard_of(resource);
  auto bytes = read_keymap(fd, size);
  close(fd);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    wl_resource_post_error(resource, ZWP_VIRTUAL_KEYBOARD_V1_ERROR_INVALID_KEYMAP_FORMAT, "unknown keymap format %u",
                           format);
    return;
  }
  if (!bytes) {
    wl_resource_post_no_memory(resource);
    return;
  }
  keyboard->has_keymap = true;
  // The handler is noexcept, so an exception from the recorder would terminate the process; it is
  // logged instead. has_keymap is already set at this point.
  try {
    keyboard->sim->recorder.write({{"source", "wayland"},
                                   {"object", resource_text(resource)},
                                   {"interface", "zwp_virtual_keyboard_v1"},
                                   {"request", "keymap_data"},
                                   {"args", {format, size, std::move(*bytes)}}});
  } catch (const std::exception& e) {
    log_sim.error("could not record a keymap", ovrin::log::kv("error", std::string_view(e.what())));
  }
}

// The posted error disconnects the client. Callers ignore the result, since key and modifiers do
// nothing else here; their requests reach the record through the request recorder.
bool require_keymap(wl_resource* resource) {
  if (keyboard_of(resource)->has_keymap) return true;
  wl_resource_post_error(resource, ZWP_VIRTUAL_KEYBOARD_V1_ERROR_NO_KEYMAP, "no keymap was set");
  return false;
}

const struct zwp_virtual_keyboard_v1_interface kKeyboardImpl = {
    .keymap = &keymap,
    .key = [](wl_client*, wl_resource* resource, std::uint32_t, std::uint32_t, std::uint32_t) noexcept {
      require_keymap(resource);
    },
    .modifiers = [](wl_client*, wl_resource* resource, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) noexcept { require_keymap(resource); },
    .destroy = [](wl_client*, wl_resource* resource) noexcept { wl_resource_destroy(resource); },
};

// The keyboard takes the manager's version, and the seat argument is ignored. The manager's user
// data is the Sim given at global creation, and each keyboard receives it.
void create_virtual_keyboard(wl_client* client, wl_resource* manager, wl_resource* /*seat*/,
                             std::uint32_t id) noexcept {
  auto* sim = static_cast<Sim*>(wl_resource_get_user_data(manager));
  wl_resource* resource =
      wl_resource_create(client, &zwp_virtual_keyboard_v1_interface, wl_resource_get_version(manager), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kKeyboardImpl, new VirtualKeyboard{sim}, [](wl_resource* r) noexcept {
    delete keyboard_of(r);
  });
}

const struct zwp_virtual_keyboard_manager_v1_interface kManagerImpl = {
    .create_virtual_keyboard = &create_virtual_keyboard,
};

// `data` is the Sim passed to wl_global_create, handed on to the manager resource.
void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) noexcept {
  wl_resource* resource =
      wl_resource_create(client, &zwp_virtual_keyboard_manager_v1_interface, static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kManagerImpl, data, nullptr);
}

}  // namespace

// The Sim must outlive the global, because its address is the global's user data.
bool add_virtual_keyboard_global(Sim& sim, std::uint32_t version) {
  if (wl_global_create(sim.display.get(), &zwp_virtual_keyboard_manager_v1_interface, static_cast<int>(version),
                       &sim, &bind_manager) == nullptr) {
    log_sim.error("cannot create zwp_virtual_keyboard_manager_v1 global");
    return false;
  }
  return true;
}

}  // namespace hypr::sim
