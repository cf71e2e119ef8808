// wl_seat with the capabilities chosen on the command line. Keyboards receive the keymap
// (and repeat info) at once; pointers and touch objects exist but never get events.

#include <wayland-server-protocol.h>

#include <algorithm>
#include <unistd.h>

#include "seat.hpp"
#include "sim.hpp"

namespace hypr::sim {
namespace {

void destroy_resource(wl_client* /*client*/, wl_resource* resource) noexcept { wl_resource_destroy(resource); }

const struct wl_keyboard_interface kKeyboardImpl = {.release = &destroy_resource};
const struct wl_pointer_interface kPointerImpl = {
    .set_cursor = [](wl_client*, wl_resource*, std::uint32_t, wl_resource*, std::int32_t, std::int32_t) noexcept {},
    .release = &destroy_resource,
};
const struct wl_touch_interface kTouchImpl = {.release = &destroy_resource};

// Seat and keyboard resources carry the Sim as user data.
Sim* sim_of(wl_resource* resource) { return static_cast<Sim*>(wl_resource_get_user_data(resource)); }

// Destroy handler. It keeps seat->keyboards in step so that later keymap events never reach a
// destroyed keyboard. It relies on sim->seat outliving the display's teardown.
void forget_keyboard(wl_resource* resource) noexcept {
  auto* sim = sim_of(resource);
  auto& keyboards = sim->seat->keyboards;
  keyboards.erase(std::remove(keyboards.begin(), keyboards.end(), resource), keyboards.end());
}

// Each keyboard gets a fresh memory file. For example, a 1000-byte keymap is sent with size 1001,
// counting the NUL. This function's own descriptor is closed right after the send.
void send_keymap(Sim& sim, wl_resource* keyboard) {
  const auto& text = sim.keymap_text;
  // The keymap is sent with its terminating NUL, as xkbcommon expects to find it.
  const int fd = memfd_with("hypr-sim-keymap", text.c_str(), text.size() + 1);
  if (fd < 0) {
    wl_client_post_no_memory(wl_resource_get_client(keyboard));
    return;
  }
  wl_keyboard_send_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(text.size() + 1));
  close(fd);
}

// The keyboard is registered before the keymap is sent, so keymap events issued later through the
// seat reach it too.
void get_keyboard(wl_client* client, wl_resource* seat, std::uint32_t id) noexcept {
  auto* sim = sim_of(seat);
  wl_resource* keyboard = wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
  if (keyboard == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(keyboard, &kKeyboardImpl, sim, &forget_keyboard);
  sim->seat->keyboards.push_back(keyboard);
  send_keymap(*sim, keyboard);
  if (wl_resource_get_version(keyboard) >= WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION) {
    // 25 repeats per second, after a 600 ms delay.
    wl_keyboard_send_repeat_info(keyboard, 25, 600);
  }
}

// Pointers and touch objects are made whatever capabilities were advertised. They are not tracked
// and carry no user data.
void get_pointer(wl_client* client, wl_resource* seat, std::uint32_t id) noexcept {
  wl_resource* pointer = wl_resource_create(client, &wl_pointer_interface, wl_resource_get_version(seat), id);
  if (pointer == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(pointer, &kPointerImpl, nullptr, nullptr);
}

void get_touch(wl_client* client, wl_resource* seat, std::uint32_t id) noexcept {
  wl_resource* touch = wl_resource_create(client, &wl_touch_interface, wl_resource_get_version(seat), id);
  if (touch == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(touch, &kTouchImpl, nullptr, nullptr);
}

const struct wl_seat_interface kSeatImpl = {
    .get_pointer = &get_pointer,
    .get_keyboard = &get_keyboard,
    .get_touch = &get_touch,
    .release = &destroy_resource,
};

// Each bound seat is tracked until destroyed, so capability changes can be sent to it. The
// capabilities are the bitmask from the options, and the name is sent only from version 2 on.
void bind_seat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) noexcept {
  auto* sim = static_cast<Sim*>(data);
  wl_resource* resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(resource, &kSeatImpl, sim, [](wl_resource* r) noexcept {
    std::erase(sim_of(r)->seat->seats, r);
  });
  sim->seat->seats.push_back(resource);
  wl_seat_send_capabilities(resource, sim->options.seat_capabilities);
  if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(resource, sim->options.seat_name.c_str());
}

}  // namespace

// The Seat is created before the global, so every bind and get_keyboard finds sim.seat set.
bool add_seat_global(Sim& sim, std::uint32_t version) {
  sim.seat = std::make_shared<Seat>();
  if (wl_global_create(sim.display.get(), &wl_seat_interface, static_cast<int>(version), &sim, &bind_seat) ==
      nullptr) {
    log_sim.error("cannot create wl_seat global");
    return false;
  }
  return true;
}

}  // namespace hypr::sim
