/*
 * Binds one wl_seat and keeps its name and pointer and keyboard capabilities current. It does this
 * through a listener that writes into the BoundSeat passed in, so that BoundSeat must not move
 * while events can arrive. require_seat turns a seat that was never bound into a missing-global
 * error.
 */
#include "hypr-wl/seat.hpp"

#include <wayland-client-protocol.h>

namespace hypr::wl {

void handle_seat_event(BoundSeat& seat, const SeatEvent& event) {
  if (const auto* caps = std::get_if<SeatCapabilities>(&event)) {
    constexpr std::uint32_t kKnown = WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD | WL_SEAT_CAPABILITY_TOUCH;
    // A capabilities mask with any unknown bit is ignored as a whole, leaving the previous flags.
    // The touch bit is accepted but not recorded.
    if ((caps->capabilities & ~kKnown) != 0) return;
    seat.has_pointer = (caps->capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
    seat.has_keyboard = (caps->capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  } else if (const auto* name = std::get_if<SeatName>(&event)) {
    seat.name = name->name;
  }
}

namespace {

constexpr wl_seat_listener kSeatListener{
    .capabilities = [](void* data, wl_seat*, std::uint32_t capabilities) noexcept {
      handle_seat_event(*static_cast<BoundSeat*>(data), SeatCapabilities{capabilities});
    },
    .name = [](void* data, wl_seat*, const char* name) noexcept {
      handle_seat_event(*static_cast<BoundSeat*>(data), SeatName{name});
    },
};

}  // namespace

Result<void> bind_seat(const WlConnection& connection, BoundSeat& into, std::uint32_t min_version,
                       std::uint32_t max_version) {
  std::uint32_t version = 0;
  auto bound = connection.bind(&wl_seat_interface, min_version, max_version, &version);
  if (!bound) return tl::unexpected(bound.error());
  auto* seat = static_cast<wl_seat*>(*bound);
  wl_seat_add_listener(seat, &kSeatListener, &into);
  // The release request exists only from WL_SEAT_RELEASE_SINCE_VERSION on. Seats bound at an older
  // version are destroyed on the client side instead.
  const bool can_release = version >= WL_SEAT_RELEASE_SINCE_VERSION;
  into.seat = std::shared_ptr<wl_seat>(seat, [can_release](wl_seat* s) noexcept {
    if (can_release) {
      wl_seat_release(s);
    } else {
      wl_seat_destroy(s);
    }
  });
  return {};
}

Result<wl_seat*> require_seat(const BoundSeat& seat) {
  if (!seat.seat) return tl::unexpected(Error::missing_global("wl_seat"));
  return seat.seat.get();
}

}  // namespace hypr::wl
